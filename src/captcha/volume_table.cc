// Decaying take counts, the bits they add, and a table whose evictions spare the heavy takers.
#include "captcha/volume_table.h"

#include <cmath>

namespace tessaly {

// Each limit that `taken` strictly exceeds adds `step`, and the sum is cut to `cap`. With
// threshold 10, step 2 and cap 5, 25 passes 10 and 20 and gives 4, while 50 also passes 40 and
// gives 5, not 6.
int volumeBits(double taken, double threshold, int cap, int step) {
  if (threshold <= 0 || step < 1) return 0;
  // Doubling the limit is exact in floating point, where log2 of a ratio
  // would put a count of exactly twice the threshold on either side.
  int bits = 0;
  for (double limit = threshold; taken > limit && bits < cap; limit *= 2) bits += step;
  return bits < cap ? bits : cap;
}

void VolumeTable::Count::age(std::chrono::steady_clock::time_point now) {
  // A `now` at or before `at` changes nothing, so a count never grows by ageing.
  if (now > at) {
    taken *= std::exp(-std::chrono::duration<double>(now - at) / kVolumeWindow);
    at = now;
  }
}

void DecayingRate::note(std::chrono::steady_clock::time_point now) {
  if (now > at_) {
    count_ *= std::exp(-std::chrono::duration<double>(now - at_) / window_);
    at_ = now;
  }
  count_ += 1;
}

double DecayingRate::perHour(std::chrono::steady_clock::time_point now) const {
  double c = count_;
  if (now > at_) c *= std::exp(-std::chrono::duration<double>(now - at_) / window_);
  // A steady rate settles near rate times window, so dividing by the window recovers it: a count
  // of 10 over 600 seconds reads 60.
  return c * 3600.0 / static_cast<double>(window_.count());
}

VolumeTable::VolumeTable(std::size_t capacity, double threshold)
    : capacity_(capacity < 1 ? 1 : capacity), threshold_(threshold) {}

void VolumeTable::note(std::string_view client, std::chrono::steady_clock::time_point now) {
  auto found = index_.find(client);
  if (found == index_.end()) {
    if (index_.size() >= capacity_) evictOne(now);
    light_.push_front(Entry{std::string(client), Count{.at = now}});
    // The key views the string inside the list node; splicing moves nodes without copying, so it
    // stays valid.
    found = index_.emplace(std::string_view(light_.front().client), Place{&light_, light_.begin()})
                .first;
  }
  Place& place = found->second;
  Count& c = place.at->count;
  c.age(now);
  c.taken += 1;
  // Chosen after ageing and adding, so a client can change lists either way.
  Order& to = heavy(c) ? heavy_ : light_;
  to.splice(to.begin(), *place.list, place.at);
  place = Place{&to, to.begin()};
}

double VolumeTable::taken(std::string_view client,
                          std::chrono::steady_clock::time_point now) const {
  auto found = index_.find(client);
  if (found == index_.end()) return 0;
  Count c = found->second.at->count;
  c.age(now);
  return c.taken;
}

void VolumeTable::forget(Order& list) {
  // Erased before the pop, which frees the text the key views.
  index_.erase(std::string_view(list.back().client));
  list.pop_back();
}

void VolumeTable::evictOne(std::chrono::steady_clock::time_point now) {
  if (!heavy_.empty()) {
    // The least recently noted heavy entry goes first if it has decayed to light.
    Count oldest = heavy_.back().count;
    oldest.age(now);
    if (!heavy(oldest)) return forget(heavy_);
  }
  forget(light_.empty() ? heavy_ : light_);
}

}  // namespace tessaly
