// The cuttable forwarder: one thread accepting, two per connection copying.
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace tessaly::testing {
namespace {

// Forwards loopback connections to `target_` through threads that block on their sockets. The
// constructor starts the accepting thread, which connects each client to the target and starts one
// pump per direction. `cut_` and `frozen_` are atomics the threads read; `mu_` guards the lists of
// sockets and pumps.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

TcpProxy::TcpProxy(std::uint16_t target) : target_(target) {
  listener_ = adoptFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) return;
  // Port 0 lets the system choose; getsockname below reports the choice.
  sockaddr_in addr = loopback(0);
  int fd = listener_.get().value();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0)
    return;
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpProxy::~TcpProxy() {
  cut();
  // The acceptor is joined first, so no pump can be added after the swap. The sockets close with
  // the members, when no thread uses their numbers any more.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> pumps;
  {
    MutexLock lock(mu_);
    pumps.swap(pumps_);
  }
  for (std::thread& t : pumps) t.join();
}

void TcpProxy::cut() {
  // Set before the shutdown, so that the acceptor it wakes finds the flag and returns instead of
  // trying again.
  cut_ = true;
  // Shutting a socket down wakes the thread blocked on it; closing waits for the joins.
  if (listener_) ::shutdown(listener_.get().value(), SHUT_RDWR);
  MutexLock lock(mu_);
  for (const UniqueFd& s : sockets_) ::shutdown(s.get().value(), SHUT_RDWR);
}

void TcpProxy::acceptLoop() {
  for (;;) {
    int client = ::accept4(listener_.get().value(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (cut_) return;
      continue;
    }
    UniqueFd in = adoptFd(client);
    UniqueFd out = adoptFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = loopback(target_);
    if (!out ||
        ::connect(out.get().value(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      continue;  // the client sees its connection closed
    }
    MutexLock lock(mu_);
    // Checked under the mutex cut() takes to walk `sockets_`: either the pair is listed in time to
    // be shut down there, or the flag is seen here and both sockets close.
    if (cut_) return;
    int a = in.get().value(), b = out.get().value();
    sockets_.push_back(std::move(in));
    sockets_.push_back(std::move(out));
    pumps_.emplace_back([this, a, b] { pump(a, b); });
    pumps_.emplace_back([this, a, b] { pump(b, a); });
  }
}

void TcpProxy::pump(int from, int to) {
  char buf[16384];
  for (;;) {
    // Freezing is tested after the read, so bytes that arrive meanwhile wait in `buf` until a thaw
    // or a cut.
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) break;
    while (frozen_ && !cut_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (ssize_t sent = 0; sent < n;) {
      // send may take only part: after 10000 of 16384 bytes the next round offers 6384.
      // MSG_NOSIGNAL turns a closed peer into an error instead of a fatal SIGPIPE.
      ssize_t w = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
      if (w <= 0) {
        n = -1;
        break;
      }
      sent += w;
    }
    if (n < 0) break;
  }
  // Either side ending ends the pair, so the other pump wakes too.
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

}  // namespace tessaly::testing
