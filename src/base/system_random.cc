// getrandom(2), retried across interruptions and short reads.
#include "base/system_random.h"

#include <sys/random.h>

#include <cerrno>

namespace tessaly {

// Loops until the kernel has filled the whole buffer; on an error the buffer may be left partly
// filled.
Error fillSystemRandom(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    ssize_t got = ::getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::Of("getrandom: " + errnoText(errno));
    }
    // After 100 of 256 bytes, 156 remain.
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return Error();
}

}  // namespace tessaly
