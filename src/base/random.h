// The process-wide random generator: a ChaCha20 keystream under a key from the system's source.
#ifndef TESSALY_BASE_RANDOM_H_
#define TESSALY_BASE_RANDOM_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/chacha20.h"
#include "base/error.h"

namespace tessaly {

// Where fresh key bytes come from: the system's random source unless a
// test gives another.
using EntropySource = std::function<Error(std::uint8_t* out, std::size_t size)>;

// Draws nobody can foretell from what they have seen. Each refill computes
// kRefillBlocks blocks of keystream under the current key and at once
// replaces the key with the first 32 bytes of them, so the state held
// never tells earlier output; bytes are wiped as they are handed out.
// Every kReseedBytes of output or kReseedInterval, whichever comes first,
// fresh bytes from the source are mixed into the key, so a state that
// leaked stops telling later output. Not safe for concurrent use by
// itself: the process-wide one below is behind a lock.
class RandomStream {
 public:
  static constexpr std::size_t kRefillBlocks = 16;
  static constexpr std::uint64_t kReseedBytes = 1 << 20;
  static constexpr std::chrono::seconds kReseedInterval{60};

  explicit RandomStream(EntropySource entropy);

  // Mixes fresh bytes from the source into the key. On failure the key
  // stays as it was.
  Error reseed();
  // 64 uniform bits. A stream that was never seeded seeds itself first
  // (a failure goes through `check`).
  std::uint64_t next();
  // A uniform integer in [0, bound), bound > 0, without modulo bias.
  std::uint64_t below(std::uint64_t bound);

  // A standard uniform random bit generator.
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return UINT64_MAX; }
  result_type operator()() { return next(); }

 private:
  void refill();

  EntropySource entropy_;
  ChaChaKey key_{};
  bool seeded_ = false;
  std::array<std::uint8_t, kRefillBlocks * 64> buffer_{};
  std::size_t used_ = sizeof(buffer_);  // empty until the first refill
  std::uint64_t sinceReseed_ = 0;
  std::chrono::steady_clock::time_point reseededAt_{};
};

// Seeds the process-wide generator from getrandom; start-up calls it once
// and stops when it fails. It reseeds itself afterwards.
Error seedRandom();

// `min` plus a uniform integer from 0 up to, not including, `max` - `min`,
// from the process-wide generator; safe for concurrent draws. Requires
// max > min.
std::int64_t generateRandInt(std::int64_t min, std::int64_t max);

}  // namespace tessaly

#endif  // TESSALY_BASE_RANDOM_H_
