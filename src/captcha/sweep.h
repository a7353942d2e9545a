// The background removal of expired captchas' documents.
#ifndef TESSALY_CAPTCHA_SWEEP_H_
#define TESSALY_CAPTCHA_SWEEP_H_

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "captcha/engine.h"
#include "metrics/metrics.h"
#include "store/store.h"

namespace tessaly {

// The bundled server runs the delete statements of one write one after
// another, each committed (and its log flushed) on its own; writes on
// several connections overlap, and their flushes are shared.
// A pass takes one writer per processor the process may use, within
// these bounds: the server's work on a delete spreads over its cores too.
inline constexpr std::size_t kSweepWritersPerCollection = 4;
inline constexpr std::size_t kMaxSweepWritersPerCollection = 16;

// The collections a pass over the queue writes, at most.
inline constexpr std::size_t kSweptCollections = 5;

struct SweepTiming {
  // Between two passes over the expiry queue.
  std::chrono::milliseconds period{1000};
  // From the sweep's making to its first pass over the whole store, and
  // between two such passes.
  std::chrono::milliseconds firstBacklog{0};
  std::chrono::milliseconds backlogPeriod{std::chrono::hours(24)};
  // Captchas (queue) or documents (whole store) per write.
  std::size_t batch = kMaxDeletesPerWrite;
  // Writes at once per collection in a pass over the queue, each of up to
  // a batch of captchas, on a connection of its own.
  std::size_t writers = kSweepWritersPerCollection;
  // Between two writes of one pass, so that requests get the store.
  std::chrono::milliseconds pause{0};
};

// Writers per collection on `cores` processors: one each, from
// kSweepWritersPerCollection to kMaxSweepWritersPerCollection.
std::size_t sweepWritersFor(unsigned cores);

// The store operations a sweep with `timing` makes at once, at most: its
// store needs that many connections, or writes wait for one and may fail.
std::size_t sweepConcurrentWrites(const SweepTiming& timing);

// Removes expired captchas' documents on a thread of its own, and does
// nothing when no lifetime is set. Two kinds of pass:
// - over the engine's expiry queue, every period: each captcha noted at a
//   second s is removed once s + lifetime + 1 has passed (every one of its
//   documents is expired by then), by index-served equality deletes on
//   "captchaid" of the pictures and "id" of the other collections, in
//   rounds of `writers` writes per collection at once;
// - over the whole store, firstBacklog after the sweep is made and then
//   every backlogPeriod:
//   the documents made a lifetime or more before options.now(), judged by
//   the time in their identifiers (those without one are left alone), for
//   what the queue never saw: documents stored before a restart, by
//   another process, or dropped by a full queue.
// Every write goes to `store` when one is given (a connection of the
// sweep's own, whose longer time limit fits a read of the whole store),
// else to the engine's collections' store.
// What it removes of captchas no answer reached goes to `metrics`
// (countUnanswered): every audio captcha's record (its first answer takes
// it out), and a picture captcha's solution under answerOnce (likewise);
// without answerOnce a solution outlives its answers and tells nothing.
class ExpirySweep {
 public:
  ExpirySweep(const CaptchaEngine& engine, SweepTiming timing, Store* store = nullptr,
              Metrics& metrics = noMetrics());
  ~ExpirySweep();  // stops
  ExpirySweep(const ExpirySweep&) = delete;
  ExpirySweep& operator=(const ExpirySweep&) = delete;

  // Starts the thread; the first pass runs at once.
  void start();
  // Ends the thread, waiting for the write under way; idempotent.
  void stop();
  // One pass over the queue and, when due, one over the whole store, on
  // the calling thread: how many documents went. A store's failure is
  // logged and the pass goes on with the next collection.
  std::size_t sweepOnce();
  // The two kinds of pass alone. Captchas taken from the queue whose
  // removal failed are left to the pass over the whole store.
  std::size_t sweepNoted();
  std::size_t sweepBacklog();

  // The timing for a lifetime of `seconds`: queue passes a tenth of it
  // apart, between one second and a minute; the first whole-store pass a
  // lifetime and a second after start-up, when whatever an earlier run
  // left has expired, then one a day, or a lifetime when that is longer.
  static SweepTiming timingFor(std::int64_t seconds);

 private:
  void run() EXCLUDES(mu_);
  // Waits the pause between writes; false once the sweep is stopping.
  bool rest() EXCLUDES(mu_);
  // Each collection on the store written to, with the key that finds a
  // captcha's documents there.
  struct Target {
    Collection collection;
    const char* key;
  };
  std::array<Target, kSweptCollections> targets() const;
  // Counts `gone` documents removed from `t` as captchas never answered,
  // where its documents tell.
  void countUnanswered(const Target& t, std::size_t gone) const;

  const CaptchaEngine& engine_;
  const SweepTiming timing_;
  Store* store_;
  Metrics& metrics_;
  std::chrono::steady_clock::time_point nextBacklog_{};  // of the sweeping thread
  Mutex mu_;
  std::condition_variable wake_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_SWEEP_H_
