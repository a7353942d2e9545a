// A map bounded by the summed cost of its entries, least recently used out first.
#ifndef TESSALY_BASE_COST_BOUNDED_LRU_H_
#define TESSALY_BASE_COST_BOUNDED_LRU_H_

#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace tessaly {

// Entries each cost what keep() is told; together they never cost more
// than the budget, and one that alone costs more is never kept. Not
// synchronised: its owner holds a lock around every call.
template <typename Key, typename Value, typename Hash>
class CostBoundedLru {
 public:
  explicit CostBoundedLru(std::size_t budget) : budget_(budget) {}

  // The value kept under `key`, now the most recently used, or null. The
  // pointer holds until the next keep().
  const Value* find(const Key& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    recent_.splice(recent_.begin(), recent_, it->second.age);
    return &it->second.value;
  }

  bool contains(const Key& key) const { return entries_.contains(key); }

  // Keeps `value` under `key` as the most recently used, in place of any
  // value there, after putting out the least recently used ones until it
  // fits. A value costing more than the whole budget is not kept (and one
  // kept before under `key` stays).
  void keep(const Key& key, Value value, std::size_t cost) {
    if (cost > budget_) return;
    if (auto it = entries_.find(key); it != entries_.end()) erase(it);
    while (used_ + cost > budget_ && !recent_.empty()) erase(entries_.find(recent_.back()));
    recent_.push_front(key);
    entries_.emplace(key, Entry{std::move(value), cost, recent_.begin()});
    used_ += cost;
  }

  // Puts out the value kept under `key`, when there is one.
  void drop(const Key& key) {
    if (auto it = entries_.find(key); it != entries_.end()) erase(it);
  }

  // What the kept entries cost together.
  std::size_t used() const { return used_; }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Value value;
    std::size_t cost = 0;
    typename std::list<Key>::iterator age;  // its place in recent_
  };
  using Entries = std::unordered_map<Key, Entry, Hash>;

  void erase(typename Entries::iterator it) {
    used_ -= it->second.cost;
    recent_.erase(it->second.age);
    entries_.erase(it);
  }

  const std::size_t budget_;
  Entries entries_;
  std::list<Key> recent_;  // most recent first
  std::size_t used_ = 0;
};

}  // namespace tessaly

#endif  // TESSALY_BASE_COST_BOUNDED_LRU_H_
