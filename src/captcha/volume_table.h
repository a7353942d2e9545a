// Decaying counts of the captchas each client took, in a bounded table that keeps the heavy takers.
#ifndef TESSALY_CAPTCHA_VOLUME_TABLE_H_
#define TESSALY_CAPTCHA_VOLUME_TABLE_H_

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessaly {

// A captcha taken counts e^(-age / kVolumeWindow): a client taking r
// captchas an hour, steadily, counts r, and a burst fades to a third of
// itself in an hour.
inline constexpr std::chrono::seconds kVolumeWindow{3600};

// Extra bits for a client that counts `taken` captchas against a
// `threshold` of them: none up to the threshold, then `step` more for each
// doubling begun beyond it (step past the threshold, 2·step past twice it,
// 3·step past four times it), at most `cap`. None for a threshold of 0.
int volumeBits(double taken, double threshold, int cap, int step = 1);

// Not thread-safe: its owner locks. One count of every captcha taken,
// each counting e^(-age / window): a steady r an hour counts r · window /
// 1 hour, which perHour() gives back as r.
class DecayingRate {
 public:
  explicit DecayingRate(std::chrono::seconds window) : window_(window) {}
  void note(std::chrono::steady_clock::time_point now);
  double perHour(std::chrono::steady_clock::time_point now) const;

 private:
  const std::chrono::seconds window_;
  double count_ = 0;
  std::chrono::steady_clock::time_point at_{};
};

// Not thread-safe: its owner locks. Holds at most `capacity` clients. A
// client counting more than `threshold` is heavy. A new client, once the
// table is full, takes the place of the heavy client seen longest ago when
// that one has faded below the threshold, else of the least recently seen
// client that is not heavy, and only when every client held is heavy, of
// the least recently seen of them: fresh clients, however many, push out
// only one another, never a heavy one.
class VolumeTable {
 public:
  VolumeTable(std::size_t capacity, double threshold);
  VolumeTable(const VolumeTable&) = delete;
  VolumeTable& operator=(const VolumeTable&) = delete;

  // Counts one captcha taken by `client` at `now`.
  void note(std::string_view client, std::chrono::steady_clock::time_point now);
  // What `client` counts at `now`; 0 for one not held.
  double taken(std::string_view client, std::chrono::steady_clock::time_point now) const;

  double threshold() const { return threshold_; }
  std::size_t size() const { return index_.size(); }

 private:
  struct Count {
    double taken = 0;
    std::chrono::steady_clock::time_point at{};
    // Decays the count to `now` (never backwards).
    void age(std::chrono::steady_clock::time_point now);
  };
  struct Entry {
    std::string client;
    Count count;
  };
  using Order = std::list<Entry>;  // most recently seen first
  struct Place {
    Order* list;
    Order::iterator at;
  };
  bool heavy(const Count& c) const { return c.taken > threshold_; }
  void evictOne(std::chrono::steady_clock::time_point now);
  void forget(Order& list);

  const std::size_t capacity_;
  const double threshold_;
  Order light_, heavy_;
  // The key's text lives in the list node, which never moves.
  std::unordered_map<std::string_view, Place> index_;
};

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_VOLUME_TABLE_H_
