// A blocking loopback HTTP/1.x client: raw requests out, parsed replies in.
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include "server/headers.h"

namespace tessaly {
namespace {

using Clock = std::chrono::steady_clock;

// Opens one loopback connection, writes raw request bytes and parses replies out of a receive
// buffer. The constructor connects, send writes, and readReply takes head and body from pending_,
// calling fill whenever it needs more bytes. Bytes past the end of a reply stay in pending_ for
// the next readReply, so replies on one connection must be read in order. One deadline covers a
// whole reply, and a status of 0 marks a reply that did not arrive complete and well formed. The
// free functions at the end wrap this into single exchanges and build requests.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Looks at every 7-character window, so "gzip, chunked" matches at offset 6.
bool containsChunked(std::string_view value) {
  for (std::size_t i = 0; i + 7 <= value.size(); ++i) {
    if (headerNameEqual(value.substr(i, 7), "chunked")) return true;
  }
  return false;
}

}  // namespace

// The first of several equal names wins. The pointer refers into headers and is valid only while
// that list stays unchanged.
const std::string* HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (headerNameEqual(n, name)) return &v;
  }
  return nullptr;
}

HttpConnection::HttpConnection(std::uint16_t port, const char* sourceAddress) {
  UniqueFd fd = adoptFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  // A client's local port may be one a service under test is about to
  // listen on (ports come from the same range): with this on both sides
  // the kernel lets the listener bind it anyway.
  int reuse = 1;
  ::setsockopt(fd.get().value(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (sourceAddress != nullptr) {
    // The source port stays 0, which lets the kernel pick one.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, sourceAddress, &source.sin_addr) != 1 ||
        ::bind(fd.get().value(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get().value(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return;
  int one = 1;
  ::setsockopt(fd.get().value(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Stored only once connected; on the earlier returns fd_ stays empty, which readReply checks
  // for.
  fd_ = std::move(fd);
}

bool HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = ::send(fd_.get().value(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void HttpConnection::shutdownWrite() { ::shutdown(fd_.get().value(), SHUT_WR); }

// Appends one received block to pending_. False means either that the deadline passed or that the
// stream ended; ended_ tells the two apart.
bool HttpConnection::fill(Clock::time_point deadline) {
  if (ended_) return false;
  for (;;) {
    // Rounding up makes a remaining 0.4 ms a 1 ms poll; rounding down would give 0 and end the
    // wait early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.get().value(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_.get().value(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

// Any byte received, before or during the wait, makes this false: it holds only for a connection
// that ends without sending more.
bool HttpConnection::closedByPeer(std::chrono::milliseconds timeout) {
  if (!pending_.empty()) return false;
  auto deadline = Clock::now() + timeout;
  while (fill(deadline)) {
    if (!pending_.empty()) return false;
  }
  return ended_ && pending_.empty();
}

// Status is filled in last, so each early return leaves it 0, while raw, headers and body may
// already hold what was parsed.
HttpReply HttpConnection::readReply(bool headRequest, std::chrono::milliseconds timeout) {
  HttpReply reply;
  if (!fd_) return reply;
  auto deadline = Clock::now() + timeout;
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) {
      reply.raw = pending_;
      return reply;
    }
  }
  reply.raw = pending_.substr(0, end + 4);
  pending_.erase(0, end + 4);

  std::string_view head(reply.raw);
  std::size_t lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  int status = 0;
  // In "HTTP/1.1 200" the code occupies characters 9 to 11, hence the minimum length of 12.
  if (statusLine.size() < 12 || statusLine.substr(0, 5) != "HTTP/" ||
      std::from_chars(statusLine.data() + 9, statusLine.data() + 12, status).ec != std::errc()) {
    return reply;
  }
  // Stops short of the last two bytes, the empty line that closes the head.
  for (std::size_t pos = lineEnd + 2; pos < head.size() - 2;) {
    std::size_t next = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, next - pos);
    pos = next + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return reply;
    reply.headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(trim(line.substr(colon + 1))));
  }

  auto take = [&](std::size_t n) {
    std::string bytes = pending_.substr(0, n);
    pending_.erase(0, n);
    reply.raw += bytes;
    return bytes;
  };
  bool noBody = headRequest || status / 100 == 1 || status == 204 || status == 304;
  const std::string* te = reply.header("Transfer-Encoding");
  const std::string* cl = reply.header("Content-Length");
  // Tested before the length headers, since a reply to HEAD may announce a Content-Length without
  // sending a body.
  if (noBody) {
  } else if (te != nullptr && containsChunked(*te)) {
    for (;;) {
      while ((end = pending_.find("\r\n")) == std::string::npos) {
        if (!fill(deadline)) return reply;
      }
      std::string sizeLine = take(end + 2);
      std::size_t size = 0;
      // Parsing stops at the first non-hex character, so "1a;x" gives 26 and a chunk extension is
      // ignored.
      auto [ptr, ec] = std::from_chars(sizeLine.data(), sizeLine.data() + end, size, 16);
      if (ec != std::errc() || ptr == sizeLine.data()) return reply;
      if (size == 0) break;
      while (pending_.size() < size + 2) {
        if (!fill(deadline)) return reply;
      }
      reply.body += take(size);
      if (take(2) != "\r\n") return reply;
    }
    // Trailer fields up to the empty line.
    for (;;) {
      while ((end = pending_.find("\r\n")) == std::string::npos) {
        if (!fill(deadline)) return reply;
      }
      if (take(end + 2) == "\r\n") break;
    }
  } else if (cl != nullptr) {
    std::size_t size = 0;
    if (std::from_chars(cl->data(), cl->data() + cl->size(), size).ec != std::errc()) return reply;
    while (pending_.size() < size) {
      if (!fill(deadline)) return reply;
    }
    reply.body = take(size);
  } else {
    while (fill(deadline)) {
    }
    // Without a length, only the end of the stream completes the body; running into the deadline
    // leaves the status 0.
    if (!ended_) return reply;
    reply.body = take(pending_.size());
  }
  reply.status = status;
  return reply;
}

HttpReply httpExchange(std::uint16_t port, std::string_view rawRequest,
                       std::chrono::milliseconds timeout) {
  HttpConnection conn(port);
  if (!conn.send(rawRequest)) return {};
  bool head = rawRequest.substr(0, 5) == "HEAD ";
  HttpReply reply = conn.readReply(head, timeout);
  std::string interim;
  // Skips 1xx replies to reach the final one, keeping their bytes at the front of raw. Each
  // further read gets the full timeout again.
  while (reply.status >= 100 && reply.status < 200) {
    interim += reply.raw;
    reply = conn.readReply(head, timeout);
  }
  reply.raw.insert(0, interim);
  return reply;
}

HttpReply httpGet(std::uint16_t port, const std::string& target) {
  return httpExchange(port, "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n",
                      std::chrono::seconds(20));
}

HttpReply httpPost(std::uint16_t port, const std::string& target, const std::string& body) {
  return httpExchange(port,
                      "POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body,
                      std::chrono::seconds(20));
}

std::string headerOr(const HttpReply& r, const char* name) {
  const std::string* v = r.header(name);
  return v ? *v : "<none>";
}

std::string sizedGet(std::size_t size, std::size_t fieldSize) {
  std::string head = "GET / HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0;; ++i) {
    const std::string name = "X-Pad-" + std::to_string(i) + ": ";
    const std::size_t room = size - head.size() - 2;  // before the empty line
    const std::size_t length = room / 2 < fieldSize ? room : fieldSize;
    head += name + std::string(length - name.size() - 2, 'p') + "\r\n";
    if (length == room) return head + "\r\n";
  }
}

}  // namespace tessaly
