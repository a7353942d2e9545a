// The listening socket: port lookup, dual-stack bind with an IPv4 fallback.
#include "server/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string>

#include "base/ascii.h"

namespace tessaly {
namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const noexcept { freeaddrinfo(a); }
};
using UniqueAddrInfo = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Reads errno, so it must be called right after the failed call, before anything else can change
// it.
Error sysError(std::string_view op) { return Error::Of(std::string(op) + ": " + errnoText(errno)); }

// An address to bind: the wildcard of a family, or one IP address.
struct BindAddress {
  // The defaults describe the IPv6 wildcard, which listenTcp uses unchanged when the address has
  // no host part.
  int family = AF_INET6;
  bool any = true;
  in6_addr ip6 = in6addr_any;
  in_addr ip4{};
};

// Reads an IPv4 address or a bracketed IPv6 address.
bool parseHost(std::string_view host, BindAddress& out) {
  out.any = false;
  // Brackets must enclose something: "[]" falls through to the IPv4 reading and fails there.
  // "[::1]" is passed on as "::1", since inet_pton takes no brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    out.family = AF_INET6;
    return ::inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &out.ip6) ==
           1;
  }
  out.family = AF_INET;
  return ::inet_pton(AF_INET, std::string(host).c_str(), &out.ip4) == 1;
}

// Binds and listens on `at` (of `family` for the wildcard); `unavailable`
// is set when the family or the address is missing on this host.
Error openOn(int family, const BindAddress& at, std::uint16_t port, UniqueFd& fd,
             bool& unavailable) {
  unavailable = false;
  fd = adoptFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    unavailable = errno == EAFNOSUPPORT;
    return sysError("socket");
  }
  int one = 1, zero = 0;
  if (::setsockopt(fd.get().value(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return sysError("setsockopt");
  }
  int rc;
  if (family == AF_INET6) {
    // Turned off explicitly because the system's default may be IPv6 only, in which case the [::]
    // socket would not take IPv4 clients. It must be set before bind.
    if (::setsockopt(fd.get().value(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
      return sysError("setsockopt");
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = at.any ? in6addr_any : at.ip6;
    rc = ::bind(fd.get().value(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr = at.ip4;
    // The family argument, not at.family, chose this branch: on the fallback `at` still describes
    // the IPv6 wildcard, so `any` decides the address.
    if (at.any) addr.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd.get().value(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    // A port in use (EADDRINUSE) does not count as unavailable, so listenTcp reports it instead of
    // trying IPv4.
    unavailable = errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT;
    return sysError("bind");
  }
  if (::listen(fd.get().value(), SOMAXCONN) != 0) return sysError("listen");
  return Error();
}

}  // namespace

bool isIpAddress(std::string_view text) {
  // inet_pton would read a text with a NUL byte only up to it.
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string ip(text);
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, ip.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, ip.c_str(), &v6) == 1;
}

std::string ListeningSocket::text() const {
  if (!host.empty()) return host + ":" + std::to_string(port);
  return (ipv6 ? "[::]:" : "0.0.0.0:") + std::to_string(port);
}

Error lookupPort(std::string_view text, std::uint16_t& port) {
  if (text.empty()) {
    // Binding to port 0 lets the system pick a free port, which listenTcp reads back afterwards.
    port = 0;
    return Error();
  }
  if (std::all_of(text.begin(), text.end(), isAsciiDigit)) {
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Too many digits for unsigned long set ec; "70000" parses but exceeds 65535. Both get the
    // same error.
    if (ec != std::errc() || value > 65535) return Error::Of("invalid port");
    port = static_cast<std::uint16_t>(value);
    return Error();
  }
  // The resolver would also read a sign or blanks in front of digits as a number.
  if (text[0] == '+' || text[0] == '-' || text.find_first_of(" \t\r\n") != std::string_view::npos) {
    return Error::Of("unknown port");
  }
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(nullptr, std::string(text).c_str(), &hints, &found);
  // Takes ownership before rc is looked at, so a list that was returned is freed on every path
  // below.
  UniqueAddrInfo owned(found);
  if (rc == EAI_SERVICE || rc == EAI_NONAME) return Error::Of("unknown port");
  if (rc != 0) {
    return Error::Of("lookup port " + std::string(text) + ": " + lowerFirst(gai_strerror(rc)));
  }
  const sockaddr* sa = owned->ai_addr;
  port = ntohs(sa->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port
                                         : reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  return Error();
}

Error listenTcp(const std::string& address, ListeningSocket& out) {
  auto fail = [&](const Error& cause) {
    return Error::Of("listen tcp " + address + ": " + cause.text());
  };
  // The last colon separates the port, as an IPv6 host has colons itself: "[::1]:9100" gives
  // "[::1]" and "9100". An unbracketed "::1" gives the host ":" and is refused.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return fail(Error::Of("address must be \":\" followed by a port"));
  }
  std::string_view host = std::string_view(address).substr(0, colon);
  BindAddress at;
  if (!host.empty() && !parseHost(host, at)) return fail(Error::Of("invalid IP address"));
  std::uint16_t port = 0;
  if (Error err = lookupPort(std::string_view(address).substr(colon + 1), port)) return fail(err);

  UniqueFd fd;
  bool unavailable = false;
  bool ipv6 = at.family == AF_INET6;
  Error err = openOn(at.family, at, port, fd, unavailable);
  // Only the wildcard falls back to IPv4; a given address is either bound or the call fails.
  if (err && unavailable && at.any) {
    ipv6 = false;
    err = openOn(AF_INET, at, port, fd, unavailable);
  }
  if (err) return fail(err);

  // The port is read back from the socket because a requested port 0 has become a real one by now.
  // The storage type has room for either family.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get().value(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return fail(sysError("getsockname"));
  }
  // `out` is written only once every step has succeeded, so a failed call leaves it as it was.
  out.port = ntohs(ipv6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                        : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  out.ipv6 = ipv6;
  out.host = std::string(host);
  out.fd = std::move(fd);
  return Error();
}

}  // namespace tessaly
