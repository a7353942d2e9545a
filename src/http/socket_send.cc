// Gathered, non-blocking sends that keep what the peer does not take at once.
#include "http/socket_send.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace tessaly {
namespace {

// Sends from `iov` until the socket would block, leaving in `iov` what is
// still unsent; returns the bytes sent, or -1 with errno set on a failure
// other than a full socket.
ssize_t sendSome(int fd, std::vector<iovec>& iov) {
  std::size_t first = 0;
  std::size_t total = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = iov.size() - first;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return -1;
    }
    auto sent = static_cast<std::size_t>(n);
    total += sent;
    while (first < iov.size() && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
    if (sent > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
  iov.erase(iov.begin(), iov.begin() + static_cast<std::ptrdiff_t>(first));
  return static_cast<ssize_t>(total);
}

}  // namespace

SocketOutput::SocketOutput(int fd, std::size_t maxPending, std::chrono::milliseconds timeout)
    : fd_(fd), maxPending_(maxPending), timeout_(timeout) {}

Error SocketOutput::flush() {
  std::vector<iovec> iov;
  if (!pending_.empty()) iov.push_back({pending_.data(), pending_.size()});
  ssize_t n = sendSome(fd_, iov);
  if (n < 0) return Error::Of("write: " + errnoText(errno));
  pending_.erase(0, static_cast<std::size_t>(n));
  return Error();
}

Error SocketOutput::send(std::span<const std::string_view> parts) {
  if (pending_.empty()) {
    std::vector<iovec> iov;
    for (std::string_view p : parts) {
      if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
    }
    ssize_t n = sendSome(fd_, iov);
    if (n < 0) return Error::Of("write: " + errnoText(errno));
    // What the socket did not take is kept, from where the send stopped.
    for (const iovec& v : iov) pending_.append(static_cast<const char*>(v.iov_base), v.iov_len);
  } else {
    for (std::string_view p : parts) pending_.append(p);
    if (Error err = flush()) return err;
  }
  int waitMs = static_cast<int>(std::clamp<long long>(timeout_.count(), 0, INT_MAX));
  while (pending_.size() > maxPending_) {
    pollfd p{fd_, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, waitMs);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Error::Of("write: " + errnoText(errno));
    if (r == 0) return Error::Of("write: i/o timeout");
    if (Error err = flush()) return err;  // ready, or an error that the send reports
  }
  return Error();
}

}  // namespace tessaly
