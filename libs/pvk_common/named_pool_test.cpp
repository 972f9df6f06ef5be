#include "libs/pvk_common/named_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "libs/sys/thread_name.h"
#include "tests/support/support.h"

namespace pvk_common {
namespace {

// Work that holds its worker until released, and tells when it runs.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool open = false;
  std::set<std::string> names;
  std::set<std::thread::id> threads;
  void enter() {
    std::unique_lock lock(mu);
    ++running;
    names.insert(sys::current_thread_name());
    threads.insert(std::this_thread::get_id());
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool wait_running(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(qx_test::scaled_ms(5000)), [&] { return running >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// No worker until work comes; then one more for each piece handed over while
// all are busy, never more than the limit; the work beyond it waits its turn.
// Every worker takes the pool's name (cut to the 15 bytes a thread name holds).
TEST(WorkerPool, StartsWorkersAsWorkComesUpToItsLimit) {
  Gate gate;
  std::atomic<int> done{0};
  {
    WorkerPool pool("pool-under-test-long", 3);
    EXPECT_EQ(pool.workers(), 0u);
    pool.post([&] {
      gate.enter();
      ++done;
    });
    ASSERT_TRUE(gate.wait_running(1));
    EXPECT_EQ(pool.workers(), 1u);
    for (int i = 0; i < 4; ++i) {
      pool.post([&] {
        gate.enter();
        ++done;
      });
    }
    ASSERT_TRUE(gate.wait_running(3));
    EXPECT_EQ(pool.workers(), 3u);
    gate.release();
    // Leaving the scope joins the pool: every piece, queued ones included, ran.
  }
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(gate.threads.size(), 3u);
  EXPECT_EQ(gate.names, std::set<std::string>{"pool-under-test"});
}

// The first worker, started ahead of any work: the work handed over while its
// first task runs waits for it instead of starting a second worker. Once a
// worker runs, a start is work like any other.
TEST(WorkerPool, StartedWorkerTakesTheWorkAfterItsFirstTask) {
  Gate gate;
  std::atomic<int> done{0};
  {
    WorkerPool pool("pool-started", 2);
    pool.start([&] {
      gate.enter();
      ++done;
    });
    ASSERT_TRUE(gate.wait_running(1));
    EXPECT_EQ(pool.workers(), 1u);
    std::atomic<bool> after{false};
    pool.post([&] { after = true; });
    EXPECT_EQ(pool.workers(), 1u);
    EXPECT_FALSE(after.load());
    gate.release();
    ASSERT_TRUE(qx_test::wait_until([&] { return after.load(); }, 5000));
    EXPECT_EQ(pool.workers(), 1u);

    // The worker is idle: a second start hands its task to it.
    pool.start([&] { ++done; });
    ASSERT_TRUE(qx_test::wait_until([&] { return done.load() == 2; }, 5000));
    EXPECT_EQ(pool.workers(), 1u);
  }
  EXPECT_EQ(gate.threads.size(), 1u);
  EXPECT_EQ(gate.names, std::set<std::string>{"pool-started"});
}

// A limit given as a question is asked only when a second worker would start,
// and once; one worker needs no answer, and the answer bounds the workers.
std::atomic<int> limit_asked{0};
size_t two_workers() {
  ++limit_asked;
  return 2;
}

TEST(WorkerPool, LimitAskedWhenASecondWorkerWouldStart) {
  Gate gate;
  limit_asked = 0;
  {
    WorkerPool pool("pool-asked", &two_workers);
    pool.start([&] { gate.enter(); });
    ASSERT_TRUE(gate.wait_running(1));
    EXPECT_EQ(limit_asked.load(), 0);
    for (int i = 0; i < 3; ++i) pool.post([&] { gate.enter(); });
    ASSERT_TRUE(gate.wait_running(2));
    EXPECT_EQ(pool.workers(), 2u);
    EXPECT_EQ(limit_asked.load(), 1);
    gate.release();
  }
  EXPECT_EQ(limit_asked.load(), 1);
  EXPECT_EQ(gate.threads.size(), 2u);
}

}  // namespace
}  // namespace pvk_common
