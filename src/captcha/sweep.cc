// The expiry sweep's thread and passes.
#include "captcha/sweep.h"

#include <algorithm>

#include "base/error.h"
#include "base/log.h"

namespace tessaly {

ExpirySweep::ExpirySweep(const CaptchaEngine& engine, std::chrono::milliseconds period,
                         std::size_t batch)
    : engine_(engine), period_(period), batch_(batch) {}

ExpirySweep::~ExpirySweep() { stop(); }

std::chrono::milliseconds ExpirySweep::periodFor(std::int64_t seconds) {
  return std::chrono::milliseconds(std::clamp<std::int64_t>(seconds * 100, 1000, 60000));
}

void ExpirySweep::start() {
  if (!engine_.options.lifetime || thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void ExpirySweep::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::size_t ExpirySweep::sweepOnce() {
  if (!engine_.options.lifetime) return 0;
  const std::int64_t cutoff = engine_.options.now() - *engine_.options.lifetime;
  std::size_t removed = 0;
  // Each document is judged by its own age, as the answer and the picture
  // routes judge them, so the order of the collections does not matter.
  for (const Collection* c :
       {&engine_.pictures, &engine_.captchas, &engine_.solutions, &engine_.passed}) {
    if (c->store == nullptr) continue;
    // Expired means made in the cutoff's second or earlier.
    check(c->store->deleteCreatedBefore(c->name, cutoff + 1, batch_, removed));
  }
  return removed;
}

void ExpirySweep::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    std::size_t removed = sweepOnce();
    if (removed > 0)
      logPrint("expired captchas swept: " + std::to_string(removed) + " documents removed");
    lock.lock();
    wake_.wait_for(lock, period_, [this] { return stopping_; });
  }
}

}  // namespace tessaly
