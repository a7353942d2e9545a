// A keystream generator with key erasure and periodic reseeding, and the process-wide one.
#include "base/random.h"

#include <cstring>

#include "base/mutex.h"
#include "base/system_random.h"

namespace tessaly {

RandomStream::RandomStream(EntropySource entropy) : entropy_(std::move(entropy)) {}

Error RandomStream::reseed() {
  ChaChaKey fresh{};
  if (Error err = entropy_(fresh.data(), fresh.size())) return err;
  // Mixed in rather than replacing: a weak source cannot make the key weaker.
  for (std::size_t i = 0; i < key_.size(); ++i) key_[i] ^= fresh[i];
  std::memset(fresh.data(), 0, fresh.size());
  seeded_ = true;
  sinceReseed_ = 0;
  reseededAt_ = std::chrono::steady_clock::now();
  used_ = sizeof(buffer_);  // nothing drawn under the old key is handed out any more
  return Error();
}

void RandomStream::refill() {
  const bool due = !seeded_ || sinceReseed_ >= kReseedBytes ||
                   std::chrono::steady_clock::now() - reseededAt_ >= kReseedInterval;
  // A failed reseed keeps the old key, which nobody knows either.
  if (due) check(reseed());
  // Each key is used for one refill only, so a fixed nonce never repeats under it.
  const ChaChaNonce nonce{};
  for (std::size_t b = 0; b < kRefillBlocks; ++b) {
    const ChaChaBlock block = chacha20Block(key_, static_cast<std::uint32_t>(b), nonce);
    std::memcpy(buffer_.data() + 64 * b, block.data(), block.size());
  }
  std::memcpy(key_.data(), buffer_.data(), key_.size());
  std::memset(buffer_.data(), 0, key_.size());
  used_ = key_.size();
}

std::uint64_t RandomStream::next() {
  if (used_ + sizeof(std::uint64_t) > buffer_.size()) refill();
  std::uint64_t value = 0;
  std::memcpy(&value, buffer_.data() + used_, sizeof(value));
  std::memset(buffer_.data() + used_, 0, sizeof(value));
  used_ += sizeof(value);
  sinceReseed_ += sizeof(value);
  return value;
}

std::uint64_t RandomStream::below(std::uint64_t bound) {
  // The 2^64 mod bound smallest values are refused, so that the values
  // kept are a whole number of runs of `bound`.
  const std::uint64_t refused = (0 - bound) % bound;
  for (;;) {
    const std::uint64_t r = next();
    if (r >= refused) return r % bound;
  }
}

namespace {

Mutex randomMutex;
// The process's stream, drawn from only with randomMutex held.
RandomStream& processStream() REQUIRES(randomMutex) {
  static RandomStream stream(fillSystemRandom);
  return stream;
}

}  // namespace

Error seedRandom() {
  MutexLock lock(randomMutex);
  return processStream().reseed();
}

std::int64_t generateRandInt(std::int64_t min, std::int64_t max) {
  // Unsigned arithmetic: the span of any two int64 values fits.
  const std::uint64_t span = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
  MutexLock lock(randomMutex);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(min) + processStream().below(span));
}

}  // namespace tessaly
