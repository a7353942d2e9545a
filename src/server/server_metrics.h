// What the HTTP server reports about its work, for whoever exports it.
#ifndef TESSALY_SERVER_SERVER_METRICS_H_
#define TESSALY_SERVER_SERVER_METRICS_H_

#include <string_view>

namespace tessaly {

// The server's recording side, safe for concurrent use. Route names come
// from the route table and statuses from the handlers: nothing a client
// sends becomes a label. The default methods record nothing.
class ServerMetrics {
 public:
  virtual ~ServerMetrics() = default;
  // One request a route handled: its route name, the reply's status code
  // and how long the handler ran.
  virtual void observeRequest(std::string_view /*route*/, int /*status*/, double /*seconds*/) {}
  // How long a request of a route waited, whole, before its handler began:
  // for a free handler thread, or on the thread that had served the
  // connection's previous request.
  virtual void observeHandlerWait(std::string_view /*route*/, double /*seconds*/) {}
  // A client connection was accepted (+1) or closed (-1).
  virtual void changeConnections(int /*delta*/) {}
};

// A ServerMetrics that records nothing; one shared instance, as it holds no state.
ServerMetrics& noServerMetrics();

}  // namespace tessaly

#endif  // TESSALY_SERVER_SERVER_METRICS_H_
