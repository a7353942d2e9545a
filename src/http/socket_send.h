// Sending bytes on a non-blocking socket from a thread that may block, with a stall limit.
#ifndef TESSALY_HTTP_SOCKET_SEND_H_
#define TESSALY_HTTP_SOCKET_SEND_H_

#include <chrono>
#include <span>
#include <string_view>

#include "base/error.h"

namespace tessaly {

// Sends every byte of `parts`, in order, on the non-blocking socket `fd`,
// gathering them into as few system calls as it can. Fails with
// "write: i/o timeout" when the peer accepts nothing for `timeout`, or with
// "write: CAUSE". Never raises SIGPIPE.
Error sendAll(int fd, std::span<const std::string_view> parts, std::chrono::milliseconds timeout);

}  // namespace tessaly

#endif  // TESSALY_HTTP_SOCKET_SEND_H_
