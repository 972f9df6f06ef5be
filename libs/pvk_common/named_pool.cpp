/*
 * Runs work on threads that share one name and one io_, starting them on demand up to a limit.
 */
#include "libs/pvk_common/named_pool.h"

#include <algorithm>

#include "libs/sys/thread_name.h"

namespace pvk_common {

WorkerPool::WorkerPool(std::string_view name, size_t limit) : name_(name), limit_(limit == 0 ? 1 : limit) {}

WorkerPool::WorkerPool(std::string_view name, size_t (*limit)()) : name_(name), limit_(0), limit_source_(limit) {}

// Zero means the limit source has not been asked yet; its answer is raised to at least 1 and kept,
// so it is asked once.
size_t WorkerPool::limit_locked() {
  if (limit_ == 0) limit_ = std::max<size_t>(limit_source_(), 1);
  return limit_;
}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::join() {
  // Without the guard the workers' run ends once the work handed over is done.
  keep_.reset();
  std::vector<std::thread> threads;
  {
    // The threads are taken out under mu_ but joined outside it, so finished() and grow() are not
    // blocked during the wait.
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

size_t WorkerPool::workers() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::start(std::function<void()> first) {
  {
    std::lock_guard lock(mu_);
    if (threads_.empty()) {
      threads_.emplace_back([this, first = std::move(first)] {
        sys::set_current_thread_name(name_);
        first();
        io_.run();
      });
      return;
    }
  }
  post(std::move(first));
}

void WorkerPool::grow() {
  std::lock_guard lock(mu_);
  // With a limit of 2, the first two pending items each start a thread; a third finds two threads
  // and starts none.
  ++pending_;
  // Every limit allows one worker.
  if (pending_ <= threads_.size() || (!threads_.empty() && threads_.size() >= limit_locked())) return;
  threads_.emplace_back([this] {
    sys::set_current_thread_name(name_);
    io_.run();
  });
}

void WorkerPool::finished() {
  std::lock_guard lock(mu_);
  --pending_;
}

}  // namespace pvk_common
