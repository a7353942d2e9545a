// The HTTP/1.0 and HTTP/1.1 server: listener, connections and response defaults.
#ifndef TESSALY_HTTP_SERVER_H_
#define TESSALY_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/handler.h"
#include "metrics/metrics.h"

namespace tessaly {

// Limits that protect the process from slow, idle or oversized clients.
struct ServerLimits {
  // A request's header block must arrive within this time of its first byte.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};
  // A persistent connection with no request under way is closed after this.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  // Reading a request body, and each write of a reply, must progress within this.
  std::chrono::milliseconds ioTimeout{std::chrono::seconds(60)};
  // Largest request line plus header block; beyond it the reply is 431.
  std::size_t maxHeaderBytes = 64 * 1024;
  // Largest request body; beyond it the reply is 413.
  std::size_t maxBodyBytes = 1024 * 1024;
  // Connections held at once; further ones wait in the kernel's backlog.
  std::size_t maxConnections = 4096;
  // Threads that run handlers; 0 picks a number from the core count.
  unsigned workerThreads = 0;
};

class Server {
 public:
  // Connections opening and closing go to `metrics`, which outlives the server.
  explicit Server(Handler handler, ServerLimits limits = {}, Metrics& metrics = noMetrics());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on `address`, ":" followed by a port text (all
  // interfaces; an empty port lets the system pick one).
  Error listen(const std::string& address);
  // The port the listener is bound to, once listen has succeeded.
  std::uint16_t port() const;
  // Serves until the listener fails, and returns that error. Connections are
  // served concurrently.
  Error serve();
  // Makes serve return; for tests.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly

#endif  // TESSALY_HTTP_SERVER_H_
