// Sending a reply on a non-blocking socket from a handler's thread, keeping what the peer is slow
// to take.
#ifndef TESSALY_SERVER_SOCKET_SEND_H_
#define TESSALY_SERVER_SOCKET_SEND_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/shared_bytes.h"
#include "server/unread_replies.h"

namespace tessaly {

// Part of a reply to send: `bytes`, which lie in `*keep` when that is given,
// so that what the peer does not take at once is kept by reference rather
// than copied.
struct OutPiece {
  std::string_view bytes;
  const SharedBytes* keep = nullptr;
};

// The bytes of a reply the peer has not taken yet, in order: shared
// buffers by reference, everything else copied. What it keeps goes to an
// account of the unread-reply ledger, when given, until sent or dropped.
class PendingBytes {
 public:
  explicit PendingBytes(UnreadReplies::Account* account = nullptr) : account_(account) {}
  ~PendingBytes() { clear(); }
  PendingBytes(PendingBytes&& other) noexcept;
  PendingBytes& operator=(PendingBytes&& other) noexcept;
  PendingBytes(const PendingBytes&) = delete;
  PendingBytes& operator=(const PendingBytes&) = delete;

  void append(const OutPiece& piece);
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // The first unsent bytes, as at most `most` pieces in order.
  std::vector<std::string_view> front(std::size_t most) const;
  // The peer took the first `n` bytes.
  void consume(std::size_t n);
  // Drops everything kept.
  void clear();

 private:
  struct Segment {
    SharedBytes shared;  // null: the bytes are in `copy`
    std::string copy;
    std::size_t begin = 0, end = 0;  // the unsent part, within the bytes
    std::string_view unsent() const;
  };
  void dropSegment(Segment& s);

  std::deque<Segment> segments_;
  std::size_t size_ = 0;
  UnreadReplies::Account* account_;
};

// The sending side of one reply on the non-blocking socket `fd`. A send
// hands the kernel what it takes at once and keeps the rest, in order, for
// the I/O side to write later; it waits for the peer only while more than
// `maxPending` bytes are kept, each wait bounded by `timeout`. Never raises
// SIGPIPE.
class SocketOutput {
 public:
  SocketOutput(int fd, std::size_t maxPending, std::chrono::milliseconds timeout,
               UnreadReplies::Account* account = nullptr);

  // Sends every byte of `parts` after what is kept, gathering them into as
  // few system calls as it can. Fails with "write: i/o timeout" when the
  // peer takes nothing for `timeout` while too much is kept, or with
  // "write: CAUSE".
  Error send(std::span<const OutPiece> parts);
  // The bytes not yet sent, in order; the caller may take them.
  PendingBytes& pending() { return pending_; }

 private:
  // Sends what the socket takes now from the front of pending_.
  Error flush();

  int fd_;
  std::size_t maxPending_;
  std::chrono::milliseconds timeout_;
  PendingBytes pending_;
};

}  // namespace tessaly

#endif  // TESSALY_SERVER_SOCKET_SEND_H_
