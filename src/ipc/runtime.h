// The asynchronous runtime of an IPC server: one single-threaded io_context
// that runs every task of the server on the calling thread, and a thread pool
// as its blocking pool for work that would stall that thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace libquendrix::ipc {

class Runtime {
 public:
  Runtime();
  // Waits for every task handed to the blocking pool, then drops the tasks
  // still suspended on the io_context.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking_pool() { return pool_; }

  // The runtime whose io_context runs on this thread, if any.
  static Runtime* current();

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
    // Exceptions are not part of this system's error model: a task that throws
    // is a violated invariant.
    if (failure || !out) std::terminate();
    return std::move(*out);
  }

 private:
  void run();
  boost::asio::io_context io_{1};
  boost::asio::thread_pool pool_;
};

// Runs `fn` on the current runtime's blocking pool and resumes the caller with
// its result on the caller's executor. The work always runs to its end, also
// when the awaiting task is dropped meanwhile.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  Runtime* rt = Runtime::current();
  if (!rt) std::terminate();
  co_return co_await boost::asio::co_spawn(
      rt->blocking_pool(), [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return fn(); },
      boost::asio::use_awaitable);
}

}  // namespace libquendrix::ipc
