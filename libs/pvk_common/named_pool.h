// A pool of worker threads for blocking work, all with one thread name (Asio's
// own pool starts its threads unnamed, and all of them at once).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace pvk_common {

// Starts no thread until work comes, and one more each time work is handed
// over while every worker has some, up to `limit`; a worker, once started,
// stays until the pool goes. So a process that never hands over blocking work
// never starts a worker, and one that hands over a little starts a few.
class WorkerPool {
 public:
  WorkerPool(std::string_view name, size_t limit);
  // The limit asked of `limit` when a second worker would first start: a
  // process that uses one worker never asks (the question may read files).
  WorkerPool(std::string_view name, size_t (*limit)());
  // Joins the pool.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `work` (taken over) on a worker.
  template <class F>
  void post(F&& work) {
    grow();
    boost::asio::post(io_, [this, w = std::forward<F>(work)]() mutable {
      w();
      finished();
    });
  }

  using executor_type = boost::asio::io_context::executor_type;
  // The workers' executor (to ask whether the calling thread is a worker).
  executor_type get_executor() { return io_.get_executor(); }
  // Starts the first worker now, which runs `first` before it takes the work
  // handed over. Work handed over meanwhile waits for it rather than starting
  // a second worker: `first` is work that what follows needs anyway, done
  // before it is asked for. With a worker started already, `first` is handed
  // over like other work.
  void start(std::function<void()> first);
  // Workers started so far.
  size_t workers();
  // Waits for every piece of work handed over, then ends the workers. Work
  // handed over afterwards never runs.
  void join();

 private:
  void grow();
  void finished();
  size_t limit_locked();

  const std::string name_;
  size_t limit_;                   // 0 until asked of `limit_source_`
  size_t (*limit_source_)() = nullptr;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<executor_type> keep_{io_.get_executor()};
  std::mutex mu_;
  size_t pending_ = 0;  // handed over and not yet finished
  std::vector<std::thread> threads_;
};

// Runs `work` (taken over) on the pool that `pool_for` gives for the awaiting
// task's executor, and resumes the task with its result on that executor,
// never on a worker. The work always runs to its end; when the awaiting task
// is dropped meanwhile, the result is discarded. Written as a plain
// asynchronous operation (no coroutine parameters), because g++ 12 can destroy
// a temporary twice when it is passed by value to a coroutine inside a
// co_await expression.
template <class PoolFor, class F>
auto run_on_pool(PoolFor pool_for, F&& work) {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      [pool_for](auto handler, Fn fn) {
        boost::asio::any_io_executor home = boost::asio::get_associated_executor(handler);
        WorkerPool& pool = pool_for(home);
        pool.post([fn = std::move(fn), handler = std::move(handler), home]() mutable {
          R result = fn();
          boost::asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      boost::asio::use_awaitable, std::forward<F>(work));
}

}  // namespace pvk_common
