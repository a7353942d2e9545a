// A bounded table of token buckets that, when full, forgets the bucket closest to full.
#ifndef TESSALY_HTTP_TOKEN_BUCKETS_H_
#define TESSALY_HTTP_TOKEN_BUCKETS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tessaly {

// Not thread-safe: its owner locks. Each key has a bucket of `capacity`
// tokens refilled evenly over a minute; a key seen for the first time
// starts full. At most `maxBuckets` are kept. Forgetting a bucket hands its
// key a full one, a gift of the tokens it lacks; so when a new key needs a
// place, the bucket that lacks the fewest goes: one already full costs
// nothing, and a drained bucket outlives any number of keys that each took
// a few tokens. To flush a drained bucket a client must drain `maxBuckets`
// others further, which spends more than the one bucket it would win.
// Among buckets equally far from full, the least recently used goes.
class TokenBuckets {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // `capacity` of at least 1; `maxBuckets` of at least 1.
  TokenBuckets(double capacity, std::size_t maxBuckets);
  TokenBuckets(const TokenBuckets&) = delete;
  TokenBuckets& operator=(const TokenBuckets&) = delete;

  // The whole seconds until `key`'s bucket holds a token at `now` (at
  // least 1), or 0 when it holds one now. Takes nothing, makes no bucket.
  int wait(std::string_view key, Time now) const;
  // Takes one token of `key`'s bucket, which must hold one at `now`
  // (wait() gave 0); makes the bucket, forgetting another when the table
  // is full.
  void take(std::string_view key, Time now);
  // Makes `key`'s bucket, when there is one, the most recently used of
  // those as far from full; takes nothing. For a request refused.
  void touch(std::string_view key);

  std::size_t size() const { return buckets_.size(); }

 private:
  // Where a bucket stands in the order of forgetting: the time it is full
  // again, then the touch that set it (older first).
  using Rank = std::pair<Time, std::uint64_t>;
  struct Bucket {
    double tokens = 0;
    Time at{};
    Rank rank{};
  };
  // `b`'s tokens at `now`.
  double tokensAt(const Bucket& b, Time now) const;
  Time fullAt(double tokens, Time now) const;

  const double capacity_;
  const double perSecond_;
  const std::size_t maxBuckets_;
  std::uint64_t touches_ = 0;
  std::unordered_map<std::string, Bucket> buckets_;
  std::set<std::pair<Rank, std::string_view>> order_;  // the key's text lives in buckets_
};

}  // namespace tessaly

#endif  // TESSALY_HTTP_TOKEN_BUCKETS_H_
