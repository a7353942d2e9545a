// The decoded-picture cache: a map and a least-recently-used list under one lock.
#include "captcha/decoded_cache.h"

#include <utility>

namespace tessaly {

DecodedCache::DecodedCache(std::size_t budgetBytes) : budget_(budgetBytes) {}

std::size_t DecodedCache::used() const {
  MutexLock lock(mu_);
  return used_;
}

std::size_t DecodedCache::entries() const {
  MutexLock lock(mu_);
  return entries_.size();
}

DecodedPicture DecodedCache::find(const ContentKey& key) {
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  recent_.splice(recent_.begin(), recent_, it->second.age);
  return it->second.picture;
}

void DecodedCache::keep(const ContentKey& key, DecodedPicture picture) {
  if (!picture) return;
  const std::size_t cost = picture->pixels.size() + kEntryOverhead;
  if (cost > budget_) return;
  MutexLock lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    used_ -= it->second.cost;
    recent_.erase(it->second.age);
    entries_.erase(it);
  }
  while (used_ + cost > budget_ && !recent_.empty()) {
    auto oldest = entries_.find(recent_.back());
    used_ -= oldest->second.cost;
    entries_.erase(oldest);
    recent_.pop_back();
  }
  recent_.push_front(key);
  entries_.emplace(key, Entry{std::move(picture), cost, recent_.begin()});
  used_ += cost;
}

}  // namespace tessaly
