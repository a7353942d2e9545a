// The process-wide pseudo-random generator, seeded once, safe for concurrent draws.
#ifndef TESSALY_CAPTCHA_RANDOM_H_
#define TESSALY_CAPTCHA_RANDOM_H_

#include <cstdint>

namespace tessaly {

// Seeds the generator; start-up calls it once with the time in nanoseconds.
void seedRandom(std::uint64_t seed);

// `min` plus a uniform integer from 0 up to, not including, `max` - `min`.
// Requires max > min.
std::int64_t generateRandInt(std::int64_t min, std::int64_t max);

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_RANDOM_H_
