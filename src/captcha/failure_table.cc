// Decaying answer counts, and a table whose evictions spare the clients that fail.
#include "captcha/failure_table.h"

#include <cmath>

namespace tessaly {

void AnswerCounts::age(std::chrono::steady_clock::time_point now) {
  if (now > at) {
    double halves = std::chrono::duration<double>(now - at) / kFailureHalfLife;
    double keep = std::exp2(-halves);
    answers *= keep;
    wrong *= keep;
    at = now;
  }
}

// Rounded, because the decay starts at once: eight answers a second apart
// count 7.99, which must be eight, as four wrong of them must be half.
bool AnswerCounts::failing() const {
  const double seen = std::round(answers);
  return seen >= kAnswersBeforeRaising && std::round(wrong) >= kWrongShareToRaise * seen;
}

FailureTable::FailureTable(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

void FailureTable::note(std::string_view client, bool right,
                        std::chrono::steady_clock::time_point now) {
  auto found = index_.find(client);
  if (found == index_.end()) {
    if (index_.size() >= capacity_) evictOne(now);
    calm_.push_front(Entry{std::string(client), AnswerCounts{.at = now}});
    found =
        index_.emplace(std::string_view(calm_.front().client), Place{&calm_, calm_.begin()}).first;
  }
  Place& place = found->second;
  AnswerCounts& c = place.at->counts;
  c.age(now);
  c.answers += 1;
  if (!right) c.wrong += 1;
  Order& to = c.failing() ? failing_ : calm_;
  to.splice(to.begin(), *place.list, place.at);
  place = Place{&to, to.begin()};
}

bool FailureTable::failing(std::string_view client,
                           std::chrono::steady_clock::time_point now) const {
  auto found = index_.find(client);
  if (found == index_.end()) return false;
  AnswerCounts c = found->second.at->counts;
  c.age(now);
  return c.failing();
}

void FailureTable::forget(Order& list) {
  index_.erase(std::string_view(list.back().client));
  list.pop_back();
}

void FailureTable::evictOne(std::chrono::steady_clock::time_point now) {
  if (!failing_.empty()) {
    AnswerCounts oldest = failing_.back().counts;
    oldest.age(now);
    if (!oldest.failing()) return forget(failing_);
  }
  forget(calm_.empty() ? failing_ : calm_);
}

}  // namespace tessaly
