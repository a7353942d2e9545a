// Decoded pictures of recently served files, kept so that perturbed serves need not decode again.
#ifndef TESSALY_CAPTCHA_DECODED_CACHE_H_
#define TESSALY_CAPTCHA_DECODED_CACHE_H_

#include <cstddef>
#include <memory>

#include "adapters/picture.h"
#include "base/cost_bounded_lru.h"
#include "base/mutex.h"
#include "captcha/picture_cache.h"

namespace tessaly {

// A decoded picture, shared between the cache and the serves reading it.
using DecodedPicture = std::shared_ptr<const Picture>;

// A byte-bounded map from content keys to decoded pictures, least recently
// used out first. An entry costs its pixel bytes plus kEntryOverhead; one
// larger than the whole budget is never kept. Two serves that miss the
// same key at once each decode it (within their transcode slots) and the
// later one's picture is kept. Safe for concurrent use.
class DecodedCache {
 public:
  static constexpr std::size_t kEntryOverhead = 192;

  explicit DecodedCache(std::size_t budgetBytes);
  DecodedCache(const DecodedCache&) = delete;
  DecodedCache& operator=(const DecodedCache&) = delete;

  // The picture kept under `key` (now the most recently used), or null.
  DecodedPicture find(const ContentKey& key);
  // Keeps `picture` under `key`, evicting from the old end as needed.
  void keep(const ContentKey& key, DecodedPicture picture);

  // What the kept entries cost together; never above the budget.
  std::size_t used() const;
  std::size_t entries() const;

 private:
  mutable Mutex mu_;
  CostBoundedLru<ContentKey, DecodedPicture, ContentKeyHash> kept_ GUARDED_BY(mu_);
};

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_DECODED_CACHE_H_
