// The expiry sweep's thread and passes.
#include "captcha/sweep.h"

#include <algorithm>
#include <future>

#include "base/cpu_count.h"
#include "base/error.h"
#include "base/log.h"

namespace tessaly {

ExpirySweep::ExpirySweep(const CaptchaEngine& engine, SweepTiming timing, Store* store,
                         Metrics& metrics)
    : engine_(engine),
      timing_(timing),
      store_(store),
      metrics_(metrics),
      nextBacklog_(std::chrono::steady_clock::now() + timing_.firstBacklog) {}

ExpirySweep::~ExpirySweep() { stop(); }

std::size_t sweepWritersFor(unsigned cores) {
  return std::clamp<std::size_t>(cores, kSweepWritersPerCollection, kMaxSweepWritersPerCollection);
}

std::size_t sweepConcurrentWrites(const SweepTiming& timing) {
  // A queue pass writes every collection with every writer at once; a pass
  // over the whole store reads one collection and deletes on a second
  // connection.
  return std::max<std::size_t>(std::max<std::size_t>(timing.writers, 1) * kSweptCollections, 2);
}

SweepTiming ExpirySweep::timingFor(std::int64_t seconds) {
  SweepTiming t;
  t.writers = sweepWritersFor(usableCores());
  t.period = std::chrono::milliseconds(std::clamp<std::int64_t>(seconds * 100, 1000, 60000));
  t.firstBacklog = std::chrono::seconds(seconds + 1);
  t.backlogPeriod =
      std::max<std::chrono::milliseconds>(std::chrono::hours(24), std::chrono::seconds(seconds));
  return t;
}

void ExpirySweep::start() {
  if (!engine_.options.lifetime || thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void ExpirySweep::stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ExpirySweep::rest() {
  MutexLock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + timing_.pause;
  while (!stopping_ && lock.waitUntil(wake_, until)) {
  }
  return !stopping_;
}

std::array<ExpirySweep::Target, kSweptCollections> ExpirySweep::targets() const {
  auto writable = [this](const Collection& c) {
    if (c.store == nullptr || store_ == nullptr) return c;
    return Collection{store_, c.name};
  };
  return {Target{writable(engine_.pictures), "captchaid"}, Target{writable(engine_.captchas), "id"},
          Target{writable(engine_.solutions), "id"}, Target{writable(engine_.passed), "id"},
          Target{writable(engine_.audio), "id"}};
}

void ExpirySweep::countUnanswered(const Target& t, std::size_t gone) const {
  if (gone == 0) return;
  if (t.collection.name == engine_.audio.name && engine_.audio.store != nullptr) {
    metrics_.countUnanswered(CaptchaKind::kAudio, gone);
  } else if (t.collection.name == engine_.solutions.name && engine_.options.answerOnce) {
    metrics_.countUnanswered(CaptchaKind::kPicture, gone);
  }
}

std::size_t ExpirySweep::sweepOnce() {
  std::size_t removed = sweepNoted();
  auto now = std::chrono::steady_clock::now();
  if (now >= nextBacklog_) {
    nextBacklog_ = now + timing_.backlogPeriod;
    removed += sweepBacklog();
  }
  return removed;
}

std::size_t ExpirySweep::sweepNoted() {
  if (!engine_.options.lifetime || engine_.expiring == nullptr) return 0;
  const std::size_t writers = std::max<std::size_t>(timing_.writers, 1);
  // Each writer takes up to a batch of each round's captchas.
  const std::size_t batch = std::max<std::size_t>(timing_.batch, 1) * writers;
  std::size_t removed = 0;
  for (;;) {
    // Noted at second s, a captcha's documents all carry a time of s or
    // earlier; at s + lifetime + 1 every one of them has expired. A pass
    // recorded later is worth nothing once its captcha has expired.
    const std::int64_t now = engine_.options.now();
    std::vector<std::string> ids =
        engine_.expiring->takeNotedBefore(now - *engine_.options.lifetime, batch);
    if (ids.empty()) break;
    // The collections are written at once, each batch in shares on
    // connections of their own: the bundled server runs one delete
    // statement after another on a connection, about a millisecond each.
    std::vector<std::vector<std::string>> shares(std::min(writers, ids.size()));
    for (std::size_t i = 0; i < ids.size(); ++i) shares[i % shares.size()].push_back(ids[i]);
    std::vector<std::pair<Target, std::future<std::size_t>>> writes;
    for (const auto& t : targets()) {
      if (t.collection.store == nullptr) continue;
      for (const auto& share : shares) {
        writes.emplace_back(
            t, std::async(std::launch::async, [&share, t] {
              std::size_t gone = 0;
              check(t.collection.store->deleteEach(t.collection.name, t.key, share, gone));
              return gone;
            }));
      }
    }
    for (auto& [t, w] : writes) {
      const std::size_t gone = w.get();
      removed += gone;
      countUnanswered(t, gone);
    }
    if (ids.size() < batch || !rest()) break;
  }
  return removed;
}

std::size_t ExpirySweep::sweepBacklog() {
  if (!engine_.options.lifetime) return 0;
  const std::int64_t cutoff = engine_.options.now() - *engine_.options.lifetime;
  std::size_t removed = 0;
  // Each document is judged by its own age, as the answer and the picture
  // routes judge them, so the order of the collections does not matter.
  for (const auto& t : targets()) {
    if (t.collection.store == nullptr) continue;
    // Expired means made in the cutoff's second or earlier.
    const std::size_t before = removed;
    check(t.collection.store->deleteCreatedBefore(
        t.collection.name, t.key, cutoff + 1, timing_.batch, removed, [this] { return rest(); }));
    countUnanswered(t, removed - before);
    if (!rest()) break;
  }
  return removed;
}

void ExpirySweep::run() {
  MutexLock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    std::size_t removed = sweepOnce();
    if (removed > 0)
      logPrint("expired captchas swept: " + std::to_string(removed) + " documents removed");
    lock.lock();
    const auto until = std::chrono::steady_clock::now() + timing_.period;
    while (!stopping_ && lock.waitUntil(wake_, until)) {
    }
  }
}

}  // namespace tessaly
