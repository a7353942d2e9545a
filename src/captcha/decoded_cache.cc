// The decoded-picture cache: a cost-bounded map under one lock.
#include "captcha/decoded_cache.h"

#include <utility>

namespace tessaly {

// Guards a least-recently-used map with one mutex and hands out shared pointers, so a picture
// evicted later stays alive for its readers.
DecodedCache::DecodedCache(std::size_t budgetBytes) : kept_(budgetBytes) {}

std::size_t DecodedCache::used() const {
  MutexLock lock(mu_);
  return kept_.used();
}

std::size_t DecodedCache::entries() const {
  MutexLock lock(mu_);
  return kept_.size();
}

DecodedPicture DecodedCache::find(const ContentKey& key) {
  MutexLock lock(mu_);
  const DecodedPicture* kept = kept_.find(key);
  // Copied while the lock is held, since a later keep() may erase the entry.
  return kept ? *kept : nullptr;
}

void DecodedCache::keep(const ContentKey& key, DecodedPicture picture) {
  if (!picture) return;
  // Computed before the move below empties `picture`.
  const std::size_t cost = picture->pixels.size() + kEntryOverhead;
  MutexLock lock(mu_);
  kept_.keep(key, std::move(picture), cost);
}

}  // namespace tessaly
