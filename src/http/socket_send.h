// Sending a reply on a non-blocking socket from a handler's thread, keeping what the peer is slow
// to take.
#ifndef TESSALY_HTTP_SOCKET_SEND_H_
#define TESSALY_HTTP_SOCKET_SEND_H_

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaly {

// The sending side of one reply on the non-blocking socket `fd`. A send
// hands the kernel what it takes at once and keeps the rest, in order, for
// the I/O side to write later; it waits for the peer only while more than
// `maxPending` bytes are kept, each wait bounded by `timeout`. Never raises
// SIGPIPE.
class SocketOutput {
 public:
  SocketOutput(int fd, std::size_t maxPending, std::chrono::milliseconds timeout);

  // Sends every byte of `parts` after what is kept, gathering them into as
  // few system calls as it can. Fails with "write: i/o timeout" when the
  // peer takes nothing for `timeout` while too much is kept, or with
  // "write: CAUSE".
  Error send(std::span<const std::string_view> parts);
  // The bytes not yet sent, in order; the caller may take them.
  std::string& pending() { return pending_; }

 private:
  // Sends what the socket takes now from the front of pending_.
  Error flush();

  int fd_;
  std::size_t maxPending_;
  std::chrono::milliseconds timeout_;
  std::string pending_;
};

}  // namespace tessaly

#endif  // TESSALY_HTTP_SOCKET_SEND_H_
