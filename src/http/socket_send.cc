// Gathered, time-limited sends on non-blocking sockets.
#include "http/socket_send.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace tessaly {

Error sendAll(int fd, std::span<const std::string_view> parts, std::chrono::milliseconds timeout) {
  std::vector<iovec> iov;
  for (std::string_view p : parts) {
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  int waitMs = static_cast<int>(std::clamp<long long>(timeout.count(), 0, INT_MAX));
  std::size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = iov.size() - first;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::Of("write: " + errnoText(errno));
      pollfd p{fd, POLLOUT, 0};
      int r;
      do {
        r = ::poll(&p, 1, waitMs);
      } while (r < 0 && errno == EINTR);
      if (r < 0) return Error::Of("write: " + errnoText(errno));
      if (r == 0) return Error::Of("write: i/o timeout");
      continue;  // ready, or an error that the next send reports
    }
    auto sent = static_cast<std::size_t>(n);
    while (first < iov.size() && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
    if (sent > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
  return Error();
}

}  // namespace tessaly
