// Encoded pictures kept in memory under the hash of the file content they came from.
#ifndef TESSALY_CAPTCHA_PICTURE_CACHE_H_
#define TESSALY_CAPTCHA_PICTURE_CACHE_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/cost_bounded_lru.h"
#include "base/mutex.h"
#include "base/shared_bytes.h"

namespace tessaly {

// Encoded JPEG bytes, shared between the cache and the replies sending them.
using PictureBytes = SharedBytes;

// The 128-bit XXH3 hash of a file's content, seeded by the extension that
// chooses its decoder: two files with the same key are taken to hold the
// same bytes for the same decoder, and so to encode the same.
struct ContentKey {
  std::uint64_t high = 0, low = 0;
  friend bool operator==(const ContentKey&, const ContentKey&) = default;
};
ContentKey contentKey(std::string_view bytes, std::string_view extension = {});

struct ContentKeyHash {
  std::size_t operator()(const ContentKey& k) const { return static_cast<std::size_t>(k.low); }
};

// contentKey over bytes that come a piece at a time: after update() with
// each piece in order, key() equals contentKey of their concatenation.
class ContentHasher {
 public:
  explicit ContentHasher(std::string_view extension = {});
  ~ContentHasher();
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;
  void update(std::string_view piece);
  ContentKey key() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A byte-bounded map from content keys to encodings, least recently used
// out first. An entry costs its bytes plus kEntryOverhead; one larger than
// the whole budget is never kept. Safe for concurrent use.
class PictureCache {
 public:
  static constexpr std::size_t kEntryOverhead = 128;

  explicit PictureCache(std::size_t budgetBytes);
  PictureCache(const PictureCache&) = delete;
  PictureCache& operator=(const PictureCache&) = delete;

  // The encoding kept under `key`, or the one `make` returns for it. Of
  // concurrent callers missing the same key one runs `make`; the others
  // call `beforeWait` once, then wait and share its result. When `make`
  // returns null (the content does not encode) nothing is kept and every
  // waiter runs its own `make`, so each one sees the failure as a caller
  // without the cache would.
  PictureBytes getOrMake(const ContentKey& key, const std::function<PictureBytes()>& make,
                         const std::function<void()>& beforeWait);
  // The encoding kept under `key` (now the most recently used), or null.
  PictureBytes find(const ContentKey& key);

  // What the kept entries cost together; never above the budget.
  std::size_t used() const;
  std::size_t entries() const;

 private:
  // One encoding under way; its maker sets `done` and wakes the waiters.
  struct Pending {
    bool done = false;
    PictureBytes result;
  };

  mutable Mutex mu_;
  std::condition_variable settled_;
  CostBoundedLru<ContentKey, PictureBytes, ContentKeyHash> kept_ GUARDED_BY(mu_);
  std::unordered_map<ContentKey, std::shared_ptr<Pending>, ContentKeyHash> pending_ GUARDED_BY(mu_);
};

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_PICTURE_CACHE_H_
