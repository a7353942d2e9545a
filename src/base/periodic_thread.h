// A thread that runs one task every interval and whenever asked, until stopped.
#ifndef TESSALY_BASE_PERIODIC_THREAD_H_
#define TESSALY_BASE_PERIODIC_THREAD_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "base/mutex.h"

namespace tessaly {

// Runs `task` on a thread of its own an interval after start or after its
// last run ended, or at once when requestNow asks; `task(asked)` learns
// which woke it. A request that comes during a run starts another run after
// it; requests that come together make one run.
class PeriodicThread {
 public:
  PeriodicThread(std::chrono::milliseconds interval, std::function<void(bool asked)> task);
  ~PeriodicThread();  // stops
  PeriodicThread(const PeriodicThread&) = delete;
  PeriodicThread& operator=(const PeriodicThread&) = delete;

  // Starts the thread; the first run comes an interval later unless asked for.
  void start();
  // Asks the thread for a run now; safe from any thread.
  void requestNow() EXCLUDES(mutex_);
  // Ends the thread, waiting for a run under way; idempotent.
  void stop() EXCLUDES(mutex_);

 private:
  void run() EXCLUDES(mutex_);

  const std::chrono::milliseconds interval_;
  const std::function<void(bool)> task_;
  Mutex mutex_;
  std::condition_variable wake_;
  bool requested_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace tessaly

#endif  // TESSALY_BASE_PERIODIC_THREAD_H_
