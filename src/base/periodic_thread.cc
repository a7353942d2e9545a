// The periodic thread's loop: wait for the interval, a request or the stop, run the task unlocked.
#include "base/periodic_thread.h"

#include <utility>

namespace tessaly {

PeriodicThread::PeriodicThread(std::chrono::milliseconds interval,
                               std::function<void(bool asked)> task)
    : interval_(interval), task_(std::move(task)) {}

PeriodicThread::~PeriodicThread() { stop(); }

void PeriodicThread::start() {
  thread_ = std::thread([this] { run(); });
}

void PeriodicThread::requestNow() {
  {
    MutexLock lock(mutex_);
    requested_ = true;
  }
  wake_.notify_all();
}

void PeriodicThread::stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PeriodicThread::run() {
  MutexLock lock(mutex_);
  for (;;) {
    const auto until = std::chrono::steady_clock::now() + interval_;
    while (!requested_ && !stopping_ && lock.waitUntil(wake_, until)) {
    }
    if (stopping_) return;
    const bool asked = requested_;
    requested_ = false;
    // Unlocked while the task runs: a request meanwhile is taken up by the next turn.
    lock.unlock();
    task_(asked);
    lock.lock();
  }
}

}  // namespace tessaly
