// The expiry queue: a bounded list of fixed-size entries under one lock.
#include "captcha/expiry_queue.h"

#include <algorithm>
#include <cstring>

namespace tessaly {

ExpiryQueue::ExpiryQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void ExpiryQueue::note(std::string_view id, std::int64_t second) {
  MutexLock lock(mu_);
  if (id.size() > kMaxIdLength) {
    ++dropped_;
    return;
  }
  if (entries_.size() == capacity_) {
    entries_.pop_front();
    ++dropped_;
  }
  Entry e{second, {}, static_cast<std::uint8_t>(id.size())};
  if (!entries_.empty()) e.second = std::max(e.second, entries_.back().second);
  std::memcpy(e.id.data(), id.data(), id.size());
  entries_.push_back(e);
}

std::vector<std::string> ExpiryQueue::takeNotedBefore(std::int64_t second, std::size_t most) {
  std::vector<std::string> out;
  MutexLock lock(mu_);
  // The seconds grow along the queue, so the first entry too young ends the take.
  while (out.size() < most && !entries_.empty() && entries_.front().second < second) {
    const Entry& e = entries_.front();
    out.emplace_back(e.id.data(), e.length);
    entries_.pop_front();
  }
  return out;
}

std::size_t ExpiryQueue::size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

std::size_t ExpiryQueue::dropped() const {
  MutexLock lock(mu_);
  return dropped_;
}

}  // namespace tessaly
