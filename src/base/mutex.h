// A mutex and its scoped lock that clang's thread-safety analysis can follow.
#ifndef TESSALY_BASE_MUTEX_H_
#define TESSALY_BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace tessaly {

// A std::mutex known to the analysis as a lock, so that members marked
// GUARDED_BY it are checked at every access.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds `mu` from construction until destruction or unlock(). Waiting on a
// condition variable releases the lock while blocked and holds it again on
// return, so to the analysis it is held throughout.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the lock before the end of the scope, and takes it again.
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  // Waits for a notification of `cv` (or a spurious wake-up).
  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  // As wait, giving up at `deadline`; false when it passed.
  template <typename Clock, typename Duration>
  bool waitUntil(std::condition_variable& cv,
                 const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tessaly

#endif  // TESSALY_BASE_MUTEX_H_
