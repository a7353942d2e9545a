// Token buckets ranked by when each is full again, so that the cheapest one to forget goes first.
#include "http/token_buckets.h"

#include <algorithm>
#include <cmath>

namespace tessaly {

// Keeps each key's token count as of its last take and works out the refill on demand, so no timer
// runs. wait() changes nothing, take() spends and ranks the bucket anew, and touch() moves only
// the tie-break. order_ views key text stored in buckets_, so the two containers must gain and
// lose entries together.
TokenBuckets::TokenBuckets(double capacity, std::size_t maxBuckets)
    : capacity_(std::max(1.0, capacity)),
      perSecond_(capacity_ / 60.0),
      maxBuckets_(std::max<std::size_t>(1, maxBuckets)) {}

double TokenBuckets::tokensAt(const Bucket& b, Time now) const {
  if (now <= b.at) return b.tokens;
  return std::min(capacity_,
                  b.tokens + std::chrono::duration<double>(now - b.at).count() * perSecond_);
}

TokenBuckets::Time TokenBuckets::fullAt(double tokens, Time now) const {
  return now + std::chrono::duration_cast<Time::duration>(
                   std::chrono::duration<double>((capacity_ - tokens) / perSecond_));
}

int TokenBuckets::wait(std::string_view key, Time now) const {
  // Heterogeneous look-up would need a transparent hash; keys are short.
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) return 0;
  double tokens = tokensAt(it->second, now);
  if (tokens >= 1) return 0;
  // With a capacity of 30, perSecond_ is 0.5, so 0.25 tokens give 0.75 / 0.5 = 1.5, rounded up to
  // 2 seconds.
  return std::max(1, static_cast<int>(std::ceil((1 - tokens) / perSecond_)));
}

void TokenBuckets::take(std::string_view key, Time now) {
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxBuckets_) {
      auto first = order_.begin();
      // The key is copied because first->second views text inside the node being destroyed;
      // erasing by iterator afterwards compares no keys.
      buckets_.erase(std::string(first->second));
      order_.erase(first);
    }
    it = buckets_.emplace(std::string(key), Bucket{capacity_, now, {}}).first;
  } else {
    order_.erase({it->second.rank, std::string_view(it->first)});
  }
  Bucket& b = it->second;
  b.tokens = std::max(0.0, tokensAt(b, now) - 1);
  b.at = now;
  b.rank = Rank{fullAt(b.tokens, now), ++touches_};
  order_.emplace(b.rank, std::string_view(it->first));
}

void TokenBuckets::touch(std::string_view key) {
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) return;
  Bucket& b = it->second;
  // The entry leaves under its old rank; once the rank changes, it could not be found.
  order_.erase({b.rank, std::string_view(it->first)});
  b.rank.second = ++touches_;
  order_.emplace(b.rank, std::string_view(it->first));
}

}  // namespace tessaly
