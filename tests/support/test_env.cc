// The test run's environment.
#include "support/test_env.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace tessaly::testing {

std::string testMongoAddress() {
  const char* v = std::getenv("TESSALY_TEST_MONGO");
  return v ? v : "";
}

std::string uniqueDatabaseName(const std::string& stem) {
  static std::atomic<int> counter{0};
  return "t_" + stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

namespace {

// Whether 127.0.0.1:port can be bound now; port 0 binds any and reports it.
bool bindsOn(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok) {
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return ok;
}

// The lowest port the system hands out to connecting sockets.
unsigned firstEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  return range >> low ? low : 32768;
}

}  // namespace

std::uint16_t freePort() {
  // Below the range the system draws client ports from: a port taken from
  // that range can be the source port of one of the many connections a
  // crowd test opens before the service binds it.
  const unsigned high = firstEphemeralPort();
  constexpr unsigned kLow = 10000;
  if (high > kLow + 1000) {
    thread_local std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<unsigned> in(kLow, high - 1);
    for (int tries = 0; tries < 200; ++tries) {
      auto port = static_cast<std::uint16_t>(in(pick));
      if (bindsOn(port)) return port;
    }
  }
  std::uint16_t any = 0;
  if (!bindsOn(any)) throw std::runtime_error("bind failed");
  return any;
}

bool allowDescriptors(std::size_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= wanted) return true;
  if (lim.rlim_max < wanted) return false;
  lim.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

}  // namespace tessaly::testing
