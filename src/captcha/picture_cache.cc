// The picture cache: XXH3-128 keys, a cost-bounded map and one maker per missing key.
#include "captcha/picture_cache.h"

#include <xxhash.h>

#include <new>

namespace tessaly {

// Hashes content into keys and keeps the encodings made from it, with concurrent callers sharing
// one run of the work for a missing key. contentKey takes the bytes at once and ContentHasher in
// pieces; both seed with the hash of the extension, so their keys agree. getOrMake looks in kept_,
// then in pending_, and runs make without holding mu_, so a slow encoding does not block other
// keys.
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
  // Must stay declared after owned, since members are initialised in declaration order.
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

PictureCache::PictureCache(std::size_t budgetBytes) : kept_(budgetBytes) {}

std::size_t PictureCache::used() const {
  MutexLock lock(mu_);
  return kept_.used();
}

std::size_t PictureCache::entries() const {
  MutexLock lock(mu_);
  return kept_.size();
}

PictureBytes PictureCache::find(const ContentKey& key) {
  MutexLock lock(mu_);
  const PictureBytes* kept = kept_.find(key);
  // The shared bytes are copied under the lock, as the entry may be evicted once it is released.
  return kept ? *kept : nullptr;
}

PictureBytes PictureCache::getOrMake(const ContentKey& key,
                                     const std::function<PictureBytes()>& make,
                                     const std::function<void()>& beforeWait) {
  std::shared_ptr<Pending> mine;
  {
    MutexLock lock(mu_);
    if (const PictureBytes* kept = kept_.find(key)) return *kept;
    if (auto it = pending_.find(key); it != pending_.end()) {
      // This pointer keeps the result reachable after the maker erases the entry from pending_,
      // even if kept_ did not keep it.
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
    // A throwing make leaves result null, so the waiters wake and each runs its own make.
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
  if (made && !kept_.contains(key)) kept_.keep(key, made, made->size() + kEntryOverhead);
  settled_.notify_all();
  return made;
}

}  // namespace tessaly
