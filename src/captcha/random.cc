// One generator for the whole process behind a lock.
#include "captcha/random.h"

#include <mutex>
#include <random>

namespace tessaly {
namespace {

std::mutex randomMutex;
std::mt19937_64 generator;  // guarded by randomMutex

}  // namespace

void seedRandom(std::uint64_t seed) {
  std::lock_guard<std::mutex> lock(randomMutex);
  generator.seed(seed);
}

std::int64_t generateRandInt(std::int64_t min, std::int64_t max) {
  // uniform_int_distribution rejects out-of-range draws: no modulo bias.
  std::uniform_int_distribution<std::int64_t> dist(0, max - min - 1);
  std::lock_guard<std::mutex> lock(randomMutex);
  return min + dist(generator);
}

}  // namespace tessaly
