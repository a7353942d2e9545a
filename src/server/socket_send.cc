// Gathered, non-blocking sends that keep what the peer does not take at once, shared bytes by
// reference.
#include "server/socket_send.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace tessaly {
namespace {

// Pieces gathered into one system call at most.
constexpr std::size_t kGatherPieces = 64;

// Sends from `iov` until the socket would block; returns the bytes sent,
// or -1 with errno set on a failure other than a full socket.
ssize_t sendSome(int fd, std::vector<iovec>& iov) {
  std::size_t first = 0;
  std::size_t total = 0;
  // A short count from sendmsg need not mean a full socket, so sending goes on until EAGAIN. If
  // nothing was taken by then the result is 0, which flush reads as full.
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
    // Finished pieces are skipped and the one cut short is trimmed: when 120 bytes go out of
    // pieces of 100, 50 and 200, `first` becomes 1 and the second piece has 30 left.
    auto sent = static_cast<std::size_t>(n);
    total += sent;
    while (first < iov.size() && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
    if (sent > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
  return static_cast<ssize_t>(total);
}

iovec vectorOf(std::string_view bytes) {
  return iovec{const_cast<char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string_view PendingBytes::Segment::unsent() const {
  std::string_view all = shared ? std::string_view(*shared) : std::string_view(copy);
  return all.substr(begin, end - begin);
}

// The ledger's counts stay as they are: both sides name the same account, and the emptied `other`
// has nothing left to drop.
PendingBytes::PendingBytes(PendingBytes&& other) noexcept
    : segments_(std::move(other.segments_)),
      size_(std::exchange(other.size_, 0)),
      account_(other.account_) {
  other.segments_.clear();
}

PendingBytes& PendingBytes::operator=(PendingBytes&& other) noexcept {
  if (this == &other) return *this;
  // Must run while account_ still names the account that counted these segments.
  clear();
  segments_ = std::move(other.segments_);
  other.segments_.clear();
  size_ = std::exchange(other.size_, 0);
  account_ = other.account_;
  return *this;
}

void PendingBytes::append(const OutPiece& piece) {
  if (piece.bytes.empty()) return;
  size_ += piece.bytes.size();
  if (account_ != nullptr) account_->keep(piece.bytes.size(), piece.keep);
  if (piece.keep != nullptr && *piece.keep) {
    Segment s;
    s.shared = *piece.keep;
    // Kept as offsets into the whole buffer: the last 700 bytes of a 1000-byte buffer give begin
    // 300 and end 1000.
    s.begin = static_cast<std::size_t>(piece.bytes.data() - s.shared->data());
    s.end = s.begin + piece.bytes.size();
    segments_.push_back(std::move(s));
    return;
  }
  // Small copied pieces (a header, chunk lines) go into one segment.
  if (segments_.empty() || segments_.back().shared) segments_.emplace_back();
  Segment& last = segments_.back();
  last.copy.append(piece.bytes);
  last.end = last.copy.size();
}

std::vector<std::string_view> PendingBytes::front(std::size_t most) const {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < segments_.size() && out.size() < most; ++i) {
    out.push_back(segments_[i].unsent());
  }
  return out;
}

// Runs before the segment is removed, as the ledger reads the buffer's size through `s.shared`. A
// copy is given back whole, since sent() lowers only the unsent count.
void PendingBytes::dropSegment(Segment& s) {
  if (account_ != nullptr) {
    account_->drop(s.shared ? 0 : s.copy.size(), s.shared ? &s.shared : nullptr, s.end - s.begin);
  }
}

void PendingBytes::consume(std::size_t n) {
  // Capped so that the loop never asks an empty deque for its front.
  n = std::min(n, size_);
  size_ -= n;
  // Reported before the segments go, so a fully sent one is dropped with 0 bytes unsent and
  // nothing is subtracted twice.
  if (account_ != nullptr) account_->sent(n);
  while (n > 0) {
    Segment& s = segments_.front();
    std::size_t take = std::min(n, s.end - s.begin);
    s.begin += take;
    n -= take;
    if (s.begin == s.end) {
      dropSegment(s);
      segments_.pop_front();
    }
  }
}

void PendingBytes::clear() {
  for (Segment& s : segments_) dropSegment(s);
  segments_.clear();
  size_ = 0;
}

SocketOutput::SocketOutput(int fd, std::size_t maxPending, std::chrono::milliseconds timeout,
                           UnreadReplies::Account* account)
    : fd_(fd), maxPending_(maxPending), timeout_(timeout), pending_(account) {}

Error SocketOutput::flush() {
  // A round covers at most kGatherPieces segments, so a longer queue takes several.
  while (!pending_.empty()) {
    std::vector<iovec> iov;
    for (std::string_view piece : pending_.front(kGatherPieces)) iov.push_back(vectorOf(piece));
    ssize_t n = sendSome(fd_, iov);
    if (n < 0) return Error::Of("write: " + errnoText(errno));
    if (n == 0) break;  // the socket is full
    pending_.consume(static_cast<std::size_t>(n));
  }
  return Error();
}

Error SocketOutput::send(std::span<const OutPiece> parts) {
  // Only with nothing kept may the parts go straight to the socket; otherwise they would overtake
  // older bytes.
  if (pending_.empty()) {
    std::vector<iovec> iov;
    for (const OutPiece& p : parts) {
      if (!p.bytes.empty()) iov.push_back(vectorOf(p.bytes));
    }
    ssize_t n = sendSome(fd_, iov);
    if (n < 0) return Error::Of("write: " + errnoText(errno));
    // What the socket did not take is kept, from where the send stopped.
    auto skip = static_cast<std::size_t>(n);
    for (const OutPiece& p : parts) {
      // With parts of 100 and 300 bytes and 150 sent, the first leaves an empty piece, which
      // append ignores, and the second keeps its last 250.
      std::size_t taken = std::min(skip, p.bytes.size());
      skip -= taken;
      pending_.append(OutPiece{p.bytes.substr(taken), p.keep});
    }
  } else {
    for (const OutPiece& p : parts) pending_.append(p);
    if (Error err = flush()) return err;
  }
  // poll takes a negative time as no limit, and its argument is an int.
  int waitMs = static_cast<int>(std::clamp<long long>(timeout_.count(), 0, INT_MAX));
  // Each round waits afresh, so the timeout bounds one stall, not the whole send.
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
