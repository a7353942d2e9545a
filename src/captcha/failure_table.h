// Decaying counts of right and wrong answers per client, in a bounded table that keeps the failing.
#ifndef TESSALY_CAPTCHA_FAILURE_TABLE_H_
#define TESSALY_CAPTCHA_FAILURE_TABLE_H_

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessaly {

// A client whose answers, rounded to whole answers, number at least this
// many, and at least this share of them wrong, is failing.
inline constexpr double kAnswersBeforeRaising = 8;
inline constexpr double kWrongShareToRaise = 0.5;
// An answer counts half after this long, so a client that stops failing
// is back at the base bits within a few of these.
inline constexpr std::chrono::seconds kFailureHalfLife{300};

// The answers of one client: each counts 2^(-age / kFailureHalfLife).
struct AnswerCounts {
  double answers = 0;
  double wrong = 0;
  std::chrono::steady_clock::time_point at{};

  // Decays both counts to `now` (never backwards).
  void age(std::chrono::steady_clock::time_point now);
  // Whether the counts, rounded to whole answers, are of a failing client:
  // eight answers in a short while, four of them wrong, are.
  bool failing() const;
};

// Not thread-safe: its owner locks. Holds at most `capacity` clients. A new
// client, once the table is full, takes the place of the failing client
// seen longest ago that no longer fails when that one has aged out, else
// of the least recently seen client that is not failing, and only when
// every client held is failing, of the least recently seen of them: a
// flood of fresh clients pushes out only one another, never a failing one.
class FailureTable {
 public:
  explicit FailureTable(std::size_t capacity);
  FailureTable(const FailureTable&) = delete;
  FailureTable& operator=(const FailureTable&) = delete;

  // Records one answer of `client` at `now`.
  void note(std::string_view client, bool right, std::chrono::steady_clock::time_point now);
  // Whether `client` is failing at `now`; one not held is not.
  bool failing(std::string_view client, std::chrono::steady_clock::time_point now) const;

  std::size_t size() const { return index_.size(); }

 private:
  struct Entry {
    std::string client;
    AnswerCounts counts;
  };
  using Order = std::list<Entry>;  // most recently seen first
  struct Place {
    Order* list;
    Order::iterator at;
  };
  // Forgets one client to make room, as the class comment says.
  void evictOne(std::chrono::steady_clock::time_point now);
  void forget(Order& list);

  const std::size_t capacity_;
  Order calm_, failing_;
  // The key's text lives in the list node, which never moves.
  std::unordered_map<std::string_view, Place> index_;
};

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_FAILURE_TABLE_H_
