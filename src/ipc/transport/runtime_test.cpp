#include "src/ipc/transport/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "libs/pvk_common/base/blocking.h"
#include "libs/pvk_common/base/fs.h"
#include "libs/pvk_common/log/detached.h"
#include "libs/sys/thread_name.h"
#include "tests/support/support.h"

namespace libquendrix::ipc {
namespace {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// A result that can be neither copied nor default-constructed.
struct Token {
  explicit Token(int v) : value(v) {}
  Token(Token&&) = default;
  Token(const Token&) = delete;
  int value;
};

// Where the pieces of the hand-offs ran, and what came back.
struct Seen {
  std::atomic<int> work_on_own_pool{0}, work_on_io{0}, work_on_named_worker{0};
  int resumed_on_io = 0, resumed_on_pool = 0, sum = 0;
};

constexpr int kTasks = 16, kRounds = 3;

// One task: hands work to the blocking pool kRounds times in a row.
awaitable<void> hand_offs(Runtime& rt, Seen& seen, int i) {
  for (int k = 1; k <= kRounds; ++k) {
    auto work = [&rt, &seen, v = i * 10 + k] {
      if (rt.blocking_pool().get_executor().running_in_this_thread()) ++seen.work_on_own_pool;
      if (rt.io().get_executor().running_in_this_thread()) ++seen.work_on_io;
      if (sys::current_thread_name() == "ipc-blocking") ++seen.work_on_named_worker;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return Token(v);
    };
    Token got = co_await spawn_blocking(std::move(work));
    if (rt.io().get_executor().running_in_this_thread()) ++seen.resumed_on_io;
    if (rt.blocking_pool().get_executor().running_in_this_thread()) ++seen.resumed_on_pool;
    seen.sum += got.value;
  }
}

// kTasks tasks at once; completes when the last one has.
awaitable<int> all_tasks(Runtime& rt, Seen& seen) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto left = std::make_shared<int>(kTasks);
  auto done = std::make_shared<boost::asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
  for (int i = 0; i < kTasks; ++i) {
    boost::asio::co_spawn(
        ex,
        [&rt, &seen, i, left, done]() -> awaitable<void> {
          co_await hand_offs(rt, seen, i);
          if (--*left == 0) done->cancel();
        },
        pvk_common::log::Detached{});
  }
  boost::system::error_code ec;
  co_await done->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return 0;
}

// The blocking pool is the one of the runtime that owns the task's io_context,
// and the task resumes there, however the io_context is driven: through
// block_on, or by io().run() on a thread of the caller's (the way a server is
// often run beside its clients).
TEST(Runtime, BlockingWorkRunsOnTheTasksPoolAndResumesOnItsIoContext) {
  struct Driver {
    std::string label;
    std::function<void(Runtime&, Seen&)> drive;
  };
  const std::vector<Driver> drivers = {
      {"block_on", [](Runtime& rt, Seen& seen) { EXPECT_EQ(rt.block_on(all_tasks(rt, seen)), 0); }},
      {"io().run() on another thread",
       [](Runtime& rt, Seen& seen) {
         boost::asio::co_spawn(rt.io(), all_tasks(rt, seen), pvk_common::log::Detached{});
         std::thread t([&rt] { rt.io().run(); });
         t.join();
       }},
  };
  int expected_sum = 0;
  for (int i = 0; i < kTasks; ++i)
    for (int k = 1; k <= kRounds; ++k) expected_sum += i * 10 + k;

  for (const auto& d : drivers) {
    SCOPED_TRACE(d.label);
    Runtime rt;
    Seen seen;
    d.drive(rt, seen);
    EXPECT_EQ(seen.work_on_own_pool.load(), kTasks * kRounds);
    EXPECT_EQ(seen.work_on_io.load(), 0);
    EXPECT_EQ(seen.work_on_named_worker.load(), kTasks * kRounds);
    EXPECT_EQ(seen.resumed_on_io, kTasks * kRounds);
    EXPECT_EQ(seen.resumed_on_pool, 0);
    EXPECT_EQ(seen.sum, expected_sum);
  }
}

}  // namespace
}  // namespace libquendrix::ipc

namespace libquendrix::ipc {
namespace {

awaitable<int> throws_after_start() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  throw std::runtime_error("boom");
}

// One policy for every spawned task: an exception ends the process, detached or
// awaited, instead of vanishing.
TEST(RuntimeDeathTest, TaskEndingWithAnExceptionAbortsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt;
        boost::asio::co_spawn(rt.io(), throws_after_start(), Detached{});
        rt.io().run();
      },
      "");
  EXPECT_DEATH(
      {
        Runtime rt;
        rt.block_on(throws_after_start());
      },
      "");
}

awaitable<bool> write_on_the_pool(std::filesystem::path target) {
  auto work = [target] { return !pvk_common::fs::write_file_atomic(target, "pool"); };
  co_return co_await spawn_blocking(std::move(work));
}

awaitable<bool> write_in_the_task(std::filesystem::path target) {
  co_return !pvk_common::fs::write_file_atomic(target, "task");
}

// The thread that runs the tasks must never block: a blocking call made in a
// task ends the process, the same call handed to the blocking pool runs, and
// the mark ends with the run.
TEST(RuntimeDeathTest, BlockingCallInATaskAbortsTheProcess) {
  if (!pvk_common::blocking_check_enabled()) GTEST_SKIP() << "built without QX_CHECK_BLOCKING";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qx_test::TempDir dir;
  {
    Runtime rt;
    EXPECT_TRUE(rt.block_on(write_on_the_pool(dir / "f")));
  }
  EXPECT_EQ(pvk_common::non_blocking_mark(), nullptr);
  EXPECT_EQ(qx_test::read_file(dir / "f"), "pool");
  EXPECT_DEATH(
      {
        Runtime rt;
        rt.block_on(write_in_the_task(dir / "f"));
      },
      "blocking call on a thread that must not block: write_file_atomic on the IPC runtime thread");
  EXPECT_EQ(qx_test::read_file(dir / "f"), "pool");
}

}  // namespace
}  // namespace libquendrix::ipc
