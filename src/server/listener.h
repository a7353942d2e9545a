// Opening the server's listening TCP socket, on all interfaces or on one address.
#ifndef TESSALY_SERVER_LISTENER_H_
#define TESSALY_SERVER_LISTENER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tessaly {

struct ListeningSocket {
  UniqueFd fd;        // listening, close-on-exec
  bool ipv6 = false;  // bound to [::] dual-stack rather than 0.0.0.0
  std::uint16_t port = 0;
  std::string host;  // the address bound to as given; empty for all interfaces
  // "[::]:8080", "0.0.0.0:8080", "127.0.0.1:9100" or "[::1]:9100", as
  // accept errors name the listener.
  std::string text() const;
};

// The port named by `text`: empty gives 0, decimal digits a number up to
// 65535 ("invalid port" beyond), anything else a TCP service name ("http")
// or "unknown port".
Error lookupPort(std::string_view text, std::uint16_t& port);

// Whether `text` is an IPv4 address in dotted decimal ("127.0.0.1") or an
// IPv6 address without brackets ("::1").
bool isIpAddress(std::string_view text);

// Opens a listening socket for `address`, ":" followed by a port text, on
// [::] with IPv4 accepted too, or on 0.0.0.0 where IPv6 is unavailable, with
// SO_REUSEADDR. `address` may also be an IP address and ":" and a port
// ("127.0.0.1:9100", "[::1]:9100"), which binds that address only. Errors
// read "listen tcp ADDRESS: CAUSE", where CAUSE is the lookupPort error,
// "invalid IP address" or "OPERATION: REASON" ("bind: address already in use").
Error listenTcp(const std::string& address, ListeningSocket& out);

}  // namespace tessaly

#endif  // TESSALY_SERVER_LISTENER_H_
