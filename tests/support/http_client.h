// A blocking HTTP/1.x test client over loopback that sends raw bytes and parses one reply.
#ifndef TESSALY_TESTS_SUPPORT_HTTP_CLIENT_H_
#define TESSALY_TESTS_SUPPORT_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace tessaly {

struct HttpReply {
  // 0 when no complete reply arrived (refused, timed out, closed early, unparsable).
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in received order
  std::string body;  // with any chunked transfer coding removed
  // The first value of `name` (any letter case), or nullptr.
  const std::string* header(std::string_view name) const;
  std::string raw;  // the reply's bytes as received
};

// One connection to 127.0.0.1:port. Each read waits at most its timeout in all.
class HttpConnection {
 public:
  // `sourceAddress`, when given, is the loopback address to connect from
  // ("127.0.0.2"), so that a test can be more than one client.
  explicit HttpConnection(std::uint16_t port, const char* sourceAddress = nullptr);

  bool connected() const { return static_cast<bool>(fd_); }
  // Sends all of `bytes`; false when the socket refuses them.
  bool send(std::string_view bytes);
  // Reads the next reply: to a Content-Length, through the last chunk, or to
  // the end of the stream. `headRequest` says no body follows the header.
  // Interim (1xx) replies are returned like any other.
  HttpReply readReply(bool headRequest = false,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the peer ends the stream (or resets it) within `timeout`
  // without sending any further byte.
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Ends the sending direction; the reply can still be read.
  void shutdownWrite();
  int fd() const { return fd_.get().value(); }

 private:
  // Appends what arrives before `deadline` to pending_; false on end, error or timeout.
  bool fill(std::chrono::steady_clock::time_point deadline);

  UniqueFd fd_;
  std::string pending_;  // received bytes not yet consumed by a reply
  bool ended_ = false;   // the peer ended or reset the stream
};

// Connects, sends `rawRequest` and reads one final reply, skipping interim
// 1xx replies (their bytes stay in `raw`). A request starting with "HEAD "
// expects no body.
HttpReply httpExchange(std::uint16_t port, std::string_view rawRequest,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A plain GET of `target`, and a POST of `body` to it, as one exchange each
// within 20 seconds.
HttpReply httpGet(std::uint16_t port, const std::string& target);
HttpReply httpPost(std::uint16_t port, const std::string& target, const std::string& body);

// A GET of "/" whose request line and header block take exactly `size`
// bytes: Host, then padding fields of `fieldSize` bytes each (with their
// line end), the last one taking up the rest.
std::string sizedGet(std::size_t size, std::size_t fieldSize = SIZE_MAX);

// The reply's field `name`, or "<none>".
std::string headerOr(const HttpReply& r, const char* name);

}  // namespace tessaly

#endif  // TESSALY_TESTS_SUPPORT_HTTP_CLIENT_H_
