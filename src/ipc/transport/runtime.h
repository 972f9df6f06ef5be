// The asynchronous runtime of an IPC server: one single-threaded io_context
// that runs every task of the server on the calling thread, and a pool of
// worker threads as its blocking pool for work that would stall that thread
// (started as work comes, so an idle server has none). While it runs the
// tasks, the thread is marked as one that must never block
// (libs/pvk_common/base/blocking.h).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "libs/pvk_common/log/detached.h"
#include "libs/pvk_common/named_pool.h"

namespace libquendrix::ipc {

// Every spawned task, detached or awaited by block_on, completes through
// abort_on_exception: an exception that ends a task is logged, then the
// process aborts.
using pvk_common::log::abort_on_exception;
using pvk_common::log::Detached;

class Runtime {
 public:
  Runtime();
  // Waits for every task handed to the blocking pool, then drops the tasks
  // still suspended on the io_context.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  pvk_common::WorkerPool& blocking_pool() { return pool_; }

  // The blocking pool of the runtime whose io_context is behind `ex`. The
  // runtime is found through the executor, so the answer does not depend on
  // which thread asks or on who drives the io_context (block_on, or io().run()
  // on a thread of the caller's). An executor of no runtime is a violated
  // invariant: logged, then the process aborts.
  static pvk_common::WorkerPool& blocking_pool_of(const boost::asio::any_io_executor& ex);

  // Runs `task` to completion on the calling thread and returns its result;
  // tasks it spawned and that are still suspended then stay suspended.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        io_,
        [&out, t = std::move(task)]() mutable -> boost::asio::awaitable<void> { out.emplace(co_await std::move(t)); },
        [&](std::exception_ptr e) {
          failure = e;
          io_.stop();
        });
    run();
    if (failure) abort_on_exception(failure);
    if (!out) std::abort();  // the task never finished: the runtime stopped under it
    return std::move(*out);
  }

 private:
  class Link;  // the io_context's service that leads back to its runtime
  void run();
  boost::asio::io_context io_{1};
  pvk_common::WorkerPool pool_;
};

// Runs `work` (taken over) on the blocking pool of the runtime that owns the
// awaiting task's io_context, and resumes the task with its result on the
// task's own executor, never on a pool thread. The work always runs to its end;
// when the awaiting task is dropped meanwhile, the result is discarded.
template <class F>
auto spawn_blocking(F&& work) {
  return pvk_common::run_on_pool(
      [](const boost::asio::any_io_executor& home) -> pvk_common::WorkerPool& { return Runtime::blocking_pool_of(home); },
      std::forward<F>(work));
}

}  // namespace libquendrix::ipc
