// The captchas this process stored, in the order they were stored, waiting to expire.
#ifndef TESSALY_CAPTCHA_EXPIRY_QUEUE_H_
#define TESSALY_CAPTCHA_EXPIRY_QUEUE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace tessaly {

// Captcha identifiers, each with the second by which all of its documents
// were stored; safe for concurrent use. It holds at most `capacity`
// entries: noting one more drops the oldest, whose documents are then left
// to the sweep's pass over the whole store, as are those of identifiers
// longer than kMaxIdLength.
class ExpiryQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = 1'000'000;  // about 56 MB when full
  static constexpr std::size_t kMaxIdLength = 40;             // a UUID's text is 36

  explicit ExpiryQueue(std::size_t capacity = kDefaultCapacity);

  // Notes captcha `id`, every document of which was stored by `second`.
  // Seconds only grow along the queue: an earlier second than the last is
  // taken as the last, which only makes the captcha wait longer.
  void note(std::string_view id, std::int64_t second);

  // Takes out, oldest first, up to `most` identifiers noted at a second
  // before `second`.
  std::vector<std::string> takeNotedBefore(std::int64_t second, std::size_t most);

  std::size_t size() const;
  // How many entries a full queue dropped, and identifiers it never held.
  std::size_t dropped() const;

 private:
  struct Entry {
    std::int64_t second;
    std::array<char, kMaxIdLength> id;
    std::uint8_t length;
  };

  const std::size_t capacity_;
  mutable Mutex mu_;
  std::deque<Entry> entries_ GUARDED_BY(mu_);
  std::size_t dropped_ GUARDED_BY(mu_) = 0;
};

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_EXPIRY_QUEUE_H_
