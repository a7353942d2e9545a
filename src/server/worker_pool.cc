// The worker threads that run HTTP handlers away from the I/O threads.
#include "server/worker_pool.h"

#include <algorithm>

namespace tessaly {

WorkerPool::WorkerPool(unsigned threads) {
  threads = std::max(threads, 1u);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
  // Dropped tasks may own resources whose release takes other locks; not under mu_.
  std::deque<std::function<void()>> dropped;
  {
    MutexLock lock(mu_);
    dropped.swap(tasks_);
  }
}

void WorkerPool::post(std::function<void()> task) {
  {
    MutexLock lock(mu_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(mu_);
      while (!stopping_ && tasks_.empty()) lock.wait(ready_);
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace tessaly
