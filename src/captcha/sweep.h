// The background removal of expired captchas' documents.
#ifndef TESSALY_CAPTCHA_SWEEP_H_
#define TESSALY_CAPTCHA_SWEEP_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "captcha/engine.h"

namespace tessaly {

// Every `period`, removes from each of the engine's collections the
// documents made a lifetime or more before options.now(), in batches, on a
// thread of its own. Does nothing when no lifetime is set. Documents whose
// identifier carries no time are left alone.
class ExpirySweep {
 public:
  ExpirySweep(const CaptchaEngine& engine, std::chrono::milliseconds period,
              std::size_t batch = 1000);
  ~ExpirySweep();  // stops
  ExpirySweep(const ExpirySweep&) = delete;
  ExpirySweep& operator=(const ExpirySweep&) = delete;

  // Starts the thread; the first pass runs at once.
  void start();
  // Ends the thread, waiting for a pass under way to finish its batch; idempotent.
  void stop();
  // One pass, on the calling thread: how many documents went. A store's
  // failure is logged and the pass goes on with the next collection.
  std::size_t sweepOnce();

  // The pause between passes for a lifetime of `seconds`: a tenth of it,
  // between one second and a minute.
  static std::chrono::milliseconds periodFor(std::int64_t seconds);

 private:
  void run();

  const CaptchaEngine& engine_;
  std::chrono::milliseconds period_;
  std::size_t batch_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_SWEEP_H_
