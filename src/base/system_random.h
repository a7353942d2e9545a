// Bytes from the operating system's random source.
#ifndef TESSALY_BASE_SYSTEM_RANDOM_H_
#define TESSALY_BASE_SYSTEM_RANDOM_H_

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace tessaly {

// Fills `size` bytes at `out` from getrandom(2), which blocks only until the
// system's source is seeded at boot. Fails only when the source does.
Error fillSystemRandom(std::uint8_t* out, std::size_t size);

}  // namespace tessaly

#endif  // TESSALY_BASE_SYSTEM_RANDOM_H_
