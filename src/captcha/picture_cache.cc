// The picture cache: XXH3-128 keys, an LRU list and one maker per missing key.
#include "captcha/picture_cache.h"

#include <xxhash.h>

#include <new>

namespace tessaly {

ContentKey contentKey(std::string_view bytes, std::string_view extension) {
  const XXH64_hash_t seed = XXH3_64bits(extension.data(), extension.size());
  XXH128_hash_t h = XXH3_128bits_withSeed(bytes.data(), bytes.size(), seed);
  return ContentKey{h.high64, h.low64};
}

struct ContentHasher::State {
  struct Free {
    void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
  };
  std::unique_ptr<XXH3_state_t, Free> owned{XXH3_createState()};
  XXH3_state_t* xxh = owned.get();
};

ContentHasher::ContentHasher(std::string_view extension) : state_(std::make_unique<State>()) {
  // The library's state is on the heap; a failed allocation is one like any other.
  if (state_->xxh == nullptr) throw std::bad_alloc();
  XXH3_128bits_reset_withSeed(state_->xxh, XXH3_64bits(extension.data(), extension.size()));
}

ContentHasher::~ContentHasher() = default;

void ContentHasher::update(std::string_view piece) {
  XXH3_128bits_update(state_->xxh, piece.data(), piece.size());
}

ContentKey ContentHasher::key() const {
  XXH128_hash_t h = XXH3_128bits_digest(state_->xxh);
  return ContentKey{h.high64, h.low64};
}

PictureCache::PictureCache(std::size_t budgetBytes) : budget_(budgetBytes) {}

std::size_t PictureCache::used() const {
  MutexLock lock(mu_);
  return used_;
}

std::size_t PictureCache::entries() const {
  MutexLock lock(mu_);
  return entries_.size();
}

PictureBytes PictureCache::find(const ContentKey& key) {
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  recent_.splice(recent_.begin(), recent_, it->second.age);
  return it->second.bytes;
}

PictureBytes PictureCache::getOrMake(const ContentKey& key,
                                     const std::function<PictureBytes()>& make,
                                     const std::function<void()>& beforeWait) {
  std::shared_ptr<Pending> mine;
  {
    MutexLock lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      recent_.splice(recent_.begin(), recent_, it->second.age);
      return it->second.bytes;
    }
    if (auto it = pending_.find(key); it != pending_.end()) {
      std::shared_ptr<Pending> theirs = it->second;
      lock.unlock();
      beforeWait();
      lock.lock();
      while (!theirs->done) lock.wait(settled_);
      if (theirs->result) return theirs->result;
      // The maker's content did not encode: this caller finds out by itself.
    } else {
      mine = std::make_shared<Pending>();
      pending_.emplace(key, mine);
    }
  }
  if (!mine) return make();

  PictureBytes made;
  try {
    made = make();
  } catch (...) {
    MutexLock lock(mu_);
    pending_.erase(key);
    mine->done = true;
    settled_.notify_all();
    throw;
  }
  MutexLock lock(mu_);
  pending_.erase(key);
  mine->done = true;
  mine->result = made;
  if (made) keep(key, made);
  settled_.notify_all();
  return made;
}

void PictureCache::keep(const ContentKey& key, const PictureBytes& bytes) {
  const std::size_t cost = bytes->size() + kEntryOverhead;
  if (cost > budget_ || entries_.contains(key)) return;
  while (used_ + cost > budget_ && !recent_.empty()) {
    auto oldest = entries_.find(recent_.back());
    used_ -= oldest->second.bytes->size() + kEntryOverhead;
    entries_.erase(oldest);
    recent_.pop_back();
  }
  recent_.push_front(key);
  entries_.emplace(key, Entry{bytes, recent_.begin()});
  used_ += cost;
}

}  // namespace tessaly
