// A keyed table of at most a fixed number of entries that forgets the least recently used one.
#ifndef TESSALY_BASE_BOUNDED_LRU_H_
#define TESSALY_BASE_BOUNDED_LRU_H_

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tessaly {

// Not thread-safe: its owner locks. Memory stays within `capacity` entries
// whatever keys are asked for, which is what a table keyed by something a
// client chooses (its address) needs.
template <typename V>
class BoundedLru {
 public:
  // `capacity` of at least 1.
  explicit BoundedLru(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  BoundedLru(const BoundedLru&) = delete;
  BoundedLru& operator=(const BoundedLru&) = delete;

  // The entry of `key`, made from `fresh` when there is none (the least
  // recently used entry is forgotten first when the table is full); it
  // becomes the most recently used.
  V& touch(std::string_view key, const V& fresh = V{}) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
    if (order_.size() >= capacity_) {
      index_.erase(std::string_view(order_.back().first));
      order_.pop_back();
    }
    order_.emplace_front(std::string(key), fresh);
    // The key's text lives in the list node, which never moves.
    index_.emplace(std::string_view(order_.front().first), order_.begin());
    return order_.front().second;
  }

  // The entry of `key` without making it or changing the order; nullptr when none.
  const V* find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  std::size_t size() const { return order_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  using Order = std::list<std::pair<std::string, V>>;
  const std::size_t capacity_;
  Order order_;  // most recently used first
  std::unordered_map<std::string_view, typename Order::iterator> index_;
};

}  // namespace tessaly

#endif  // TESSALY_BASE_BOUNDED_LRU_H_
