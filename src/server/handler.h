// The request, the response writer and the handler type shared by every HTTP layer.
#ifndef TESSALY_SERVER_HANDLER_H_
#define TESSALY_SERVER_HANDLER_H_

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/shared_bytes.h"
#include "server/headers.h"

namespace tessaly {

struct Request {
  std::string method;                       // as received, letter case kept
  std::string target;                       // the request target exactly as on the request line
  int version = 11;                         // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;                          // in received order
  std::string body;                         // the whole body, read by the server within its limit
  std::map<std::string, std::string> vars;  // route variables, set by the router
  // The connection's peer, "192.0.2.1" or "[2001:db8::1]", without the port.
  std::string peerAddress;
  // Who sent the request: the peer, or behind a trusted proxy the address
  // it forwarded (ServerOptions::clientOf); same form.
  std::string clientAddress;
  // What a handler tells of the request for its log line (the service: the
  // site key the request was for); empty for nothing.
  std::string logTag;
  // When the server had the whole request; unset for one made elsewhere.
  std::chrono::steady_clock::time_point whole{};
};

// What a handler answers through. A handler that only writes a body gets the
// server's defaults: status 200, "Date", a "Content-Type" sniffed from the
// first 512 bytes when none was set, and framing chosen by the server.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response headers; changes after the first body bytes are sent are ignored.
  virtual Headers& header() = 0;
  // Sets the status code; only the first call before the body is sent counts.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes. Returns false once the client can no longer be
  // written to; later writes are then dropped.
  virtual bool write(std::string_view data) = 0;
  // Appends `data` as body bytes without copying them: what the client does
  // not take at once is kept by reference. The same as write(*data) otherwise.
  virtual bool writeShared(const SharedBytes& data) { return write(data ? *data : ""); }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace tessaly

#endif  // TESSALY_SERVER_HANDLER_H_
