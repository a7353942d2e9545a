// A fixed set of threads that run posted tasks, for work that may block.
#ifndef TESSALY_SERVER_WORKER_POOL_H_
#define TESSALY_SERVER_WORKER_POOL_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace tessaly {

class WorkerPool {
 public:
  // Starts `threads` threads (at least one).
  explicit WorkerPool(unsigned threads);
  // Waits for the running tasks to return; tasks not yet started are
  // destroyed without running.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task` to run on a free thread, in posting order. A task must not throw.
  void post(std::function<void()> task);

 private:
  void run() EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace tessaly

#endif  // TESSALY_SERVER_WORKER_POOL_H_
