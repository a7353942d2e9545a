// A loopback TCP forwarder that a test can cut or freeze, to make a server vanish or stop
// answering under a client.
#ifndef TESSALY_TESTS_SUPPORT_TCP_PROXY_H_
#define TESSALY_TESTS_SUPPORT_TCP_PROXY_H_

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/unique_fd.h"

namespace tessaly::testing {

// Listens on a free 127.0.0.1 port and forwards every connection, both
// ways, to 127.0.0.1:target.
class TcpProxy {
 public:
  explicit TcpProxy(std::uint16_t target);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  // 0 when the proxy could not listen.
  std::uint16_t port() const { return port_; }
  // Closes the listener and every forwarded connection: from now on a
  // client is refused, as by a stopped server.
  void cut();
  // Holds every byte from now on, both ways, until thaw(): connections are
  // still accepted and nothing is answered, as by a server whose processes
  // are stopped.
  void freeze() { frozen_ = true; }
  void thaw() { frozen_ = false; }

 private:
  void acceptLoop();
  void pump(int from, int to);

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  UniqueFd listener_;
  std::atomic<bool> cut_{false};
  std::atomic<bool> frozen_{false};
  Mutex mu_;
  std::vector<UniqueFd> sockets_ GUARDED_BY(mu_);  // closed once every thread is joined
  std::vector<std::thread> pumps_ GUARDED_BY(mu_);
  std::thread acceptor_;
};

}  // namespace tessaly::testing

#endif  // TESSALY_TESTS_SUPPORT_TCP_PROXY_H_
