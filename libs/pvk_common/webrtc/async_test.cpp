// The asynchronous primitives: exclusion and hand-over under several threads,
// closing, change notification, queue order, and cancelled waits that give up
// nothing.
#include "libs/pvk_common/webrtc/async.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "libs/pvk_common/webrtc/test_webrtc.h"
#include "libs/pvk_common/log/detached.h"

namespace pvk_common::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// An io_context run by `n` threads until the pool is stopped.
class Pool {
 public:
  explicit Pool(int n) : work_(asio::make_work_guard(io)) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Pool() {
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Many coroutines on four threads take one lock in turn; each holds it across
// suspensions. None overlaps another, and none is lost.
asio::awaitable<void> locked_increments(AsyncMutex& mu, std::atomic<int>& inside, int& counter, std::atomic<int>& overlaps,
                                        std::atomic<int>& finished) {
  for (int i = 0; i < 50; ++i) {
    AsyncLock lock = co_await mu.lock();
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    const int seen = counter;
    co_await yield();
    counter = seen + 1;
    inside.fetch_sub(1);
  }
  finished.fetch_add(1);
}

TEST(AsyncConcurrency, MutexExcludesAcrossThreads) {
  AsyncMutex mu;
  std::atomic<int> inside{0}, overlaps{0}, finished{0};
  int counter = 0;
  {
    Pool pool(4);
    for (int i = 0; i < 16; ++i)
      asio::co_spawn(pool.io, locked_increments(mu, inside, counter, overlaps, finished), pvk_common::log::Detached{});
    EXPECT_TRUE(test::wait_until([&] { return finished.load() == 16; }));
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, 16 * 50);
  EXPECT_TRUE(mu.try_lock().has_value());
}

asio::awaitable<void> permit_holder(AsyncSemaphore& gate, std::atomic<int>& inside, std::atomic<int>& overlaps,
                                    std::atomic<int>& acquired, std::atomic<int>& refused) {
  for (int i = 0; i < 30; ++i) {
    auto permit = co_await gate.acquire();
    if (!permit) {
      EXPECT_EQ(permit.error().message(), "semaphore closed");
      refused.fetch_add(1);
      co_return;
    }
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    acquired.fetch_add(1);
    co_await yield();
    inside.fetch_sub(1);
  }
}

// One permit among many takers on four threads; shutting the semaphore fails
// every waiting and later acquisition while the permit out stays valid.
TEST(AsyncConcurrency, SemaphoreHandsOutOnePermitUntilShut) {
  AsyncSemaphore gate;
  std::atomic<int> inside{0}, overlaps{0}, acquired{0}, refused{0};
  {
    Pool pool(4);
    for (int i = 0; i < 8; ++i)
      asio::co_spawn(pool.io, permit_holder(gate, inside, overlaps, acquired, refused), pvk_common::log::Detached{});
    EXPECT_TRUE(test::wait_until([&] { return acquired.load() == 8 * 30; }));
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_TRUE(gate.available());

  // Shutting with waiters parked behind a held permit.
  auto held = gate.try_acquire();
  ASSERT_TRUE(held && *held);
  {
    Pool pool(2);
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(pool.io, permit_holder(gate, inside, overlaps, acquired, refused), pvk_common::log::Detached{});
    gate.close();
    EXPECT_TRUE(test::wait_until([&] { return refused.load() == 3; }));
  }
  EXPECT_TRUE((*held)->held());
  held.reset();
  EXPECT_TRUE(gate.is_closed());
  EXPECT_FALSE(gate.available());
  auto after = gate.try_acquire();
  ASSERT_TRUE(after.has_value());
  ASSERT_FALSE(after->ok());
  EXPECT_EQ(after->error().message(), "semaphore closed");
}

asio::awaitable<void> follow_watch(WatchReceiver<int> rx, std::vector<int>& seen, Status& end_status,
                                   std::atomic<bool>& done) {
  while (true) {
    seen.push_back(rx.borrow_and_update());
    Status changed = co_await rx.changed();
    if (!changed) {
      end_status = changed;
      break;
    }
  }
  seen.push_back(rx.borrow());
  done = true;
}

// Senders on several threads, one receiver: it ends on the last value, sees
// each sender's values in the order they were sent, and learns when every
// sender is gone.
TEST(AsyncConcurrency, WatchFollowsSendersAcrossThreads) {
  auto watch = make_watch<int>(0);
  std::vector<int> seen;
  Status end_status;
  {
    Pool pool(2);
    std::atomic<bool> done{false};
    asio::co_spawn(pool.io, follow_watch(std::move(watch.second), seen, end_status, done), pvk_common::log::Detached{});
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
      senders.emplace_back([copy = watch.first, t]() mutable {
        for (int i = 1; i <= 200; ++i) copy.send(t * 1000 + i);
      });
    }
    for (auto& s : senders) s.join();
    watch.first.send(-1);
    { auto gone = std::move(watch.first); }
    EXPECT_TRUE(test::wait_until([&] { return done.load(); }));
  }
  ASSERT_FALSE(end_status.ok());
  EXPECT_EQ(end_status.error().message(), "channel closed");
  EXPECT_EQ(seen.back(), -1);
  std::map<int, int> last;
  for (int v : seen) {
    if (v <= 0) continue;
    EXPECT_LT(last[v / 1000], v % 1000);
    last[v / 1000] = v % 1000;
  }
}

TEST(Async, WatchDropsValuesWithoutReceiversAndWakesOnSend) {
  auto watch = make_watch<std::string>("first");
  auto& tx = watch.first;
  auto& rx = watch.second;
  asio::io_context io;
  std::vector<std::string> steps;
  test::run_coro(io, [&]() -> asio::awaitable<void> {
    steps.push_back(rx.borrow_and_update());
    asio::post(io, [&] { tx.send("second"); });
    Status changed = co_await rx.changed();
    steps.push_back(changed ? rx.borrow_and_update() : changed.error().message());
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(tx.receiver_count(), 1u);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send("nobody"));
}

// Producers on several threads: the receiver gets every text, each producer's
// in its order, and then the end once the last sender is gone.
TEST(AsyncConcurrency, TextQueueCarriesEverythingThenCloses) {
  auto queue = make_text_queue();
  auto& tx = queue.first;
  auto& rx = queue.second;
  std::vector<std::string> got;
  bool ended = false;
  {
    Pool pool(2);
    std::atomic<bool> done{false};
    asio::co_spawn(
        pool.io,
        [&]() -> asio::awaitable<void> {
          while (auto text = co_await rx.recv()) got.push_back(*text);
          ended = true;
          done = true;
        },
        pvk_common::log::Detached{});
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; ++t) {
      producers.emplace_back([copy = tx, t]() mutable {
        for (int i = 0; i < 300; ++i) EXPECT_TRUE(copy.push(std::to_string(t) + ":" + std::to_string(i)));
      });
    }
    for (auto& p : producers) p.join();
    { auto gone = std::move(tx); }
    EXPECT_TRUE(test::wait_until([&] { return done.load(); }));
  }
  EXPECT_TRUE(ended);
  ASSERT_EQ(got.size(), 900u);
  std::map<std::string, int> next;
  for (const auto& text : got) {
    const auto colon = text.find(':');
    const std::string who = text.substr(0, colon);
    EXPECT_EQ(std::stoi(text.substr(colon + 1)), next[who]++);
  }
  EXPECT_TRUE(rx.is_closed());
}

TEST(Async, TextQueueRefusesTextsOnceTheReceiverIsGone) {
  auto queue = make_text_queue();
  auto& tx = queue.first;
  auto& rx = queue.second;
  EXPECT_TRUE(tx.push("kept"));
  EXPECT_EQ(rx.try_recv(), std::optional<std::string>("kept"));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.push("dropped"));
}

// A wait that loses a race against a timer leaves the queue of waiters: the
// lock and the permit it did not get go to the next taker, not to the
// abandoned wait.
TEST(Async, CancelledWaitsGiveUpNothing) {
  asio::io_context io;
  AsyncMutex mu;
  AsyncSemaphore gate;
  std::vector<std::string> steps;
  test::run_coro(io, [&]() -> asio::awaitable<void> {
    auto held_lock = co_await mu.lock();
    auto held_permit = co_await gate.acquire();
    asio::steady_timer t1(io, 20ms);
    auto locking = mu.lock();
    auto timing1 = t1.async_wait(asio::use_awaitable);
    auto r1 = co_await (std::move(locking) || std::move(timing1));
    steps.push_back(r1.index() == 1 ? "lock timed out" : "lock taken");
    asio::steady_timer t2(io, 20ms);
    auto acquiring = gate.acquire();
    auto timing2 = t2.async_wait(asio::use_awaitable);
    auto r2 = co_await (std::move(acquiring) || std::move(timing2));
    steps.push_back(r2.index() == 1 ? "permit timed out" : "permit taken");
    held_lock.unlock();
    held_permit->release();
    steps.push_back(mu.try_lock() ? "lock free" : "lock lost");
    steps.push_back(gate.available() ? "permit free" : "permit lost");
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"lock timed out", "permit timed out", "lock free", "permit free"}));
}

// Waiters are served in the order they came.
TEST(Async, MutexServesWaitersInOrder) {
  asio::io_context io;
  AsyncMutex mu;
  std::vector<int> order;
  auto first = mu.try_lock();
  ASSERT_TRUE(first);
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto l = co_await mu.lock();
          order.push_back(i);
        },
        pvk_common::log::Detached{});
  }
  io.poll();
  first->unlock();
  EXPECT_TRUE(test::run_until(io, [&] { return order.size() == 5; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A waker may wake every waiter of a core whatever each waits for: a woken
// waiter whose condition does not hold parks again, one whose condition holds
// goes on. (A reader and a writer share one core; a drained send queue wakes
// both, and the reader must not take that for a message.)
TEST(Async, NotifiedWaitersLookAtTheirConditionAgain) {
  struct Core : detail::WaitCore {
    int messages = 0;
    bool room = false;
  };
  auto core = std::make_shared<Core>();
  auto wake_all = [&] {
    std::deque<detail::Waiter> woken;
    {
      std::lock_guard lock(core->mu);
      woken = core->take_all_locked();
    }
    detail::WaitCore::complete_all(std::move(woken));
  };
  asio::io_context io;
  std::vector<std::string> done;
  auto waiter = [&](std::string name, std::function<bool()> ready) {
    asio::co_spawn(
        io,
        [&, name, ready]() -> asio::awaitable<void> {
          co_await detail::wait_on(core, ready);
          done.push_back(name);
        },
        pvk_common::log::Detached{});
  };
  waiter("reader", [&] { return core->messages > 0; });
  waiter("writer", [&] { return core->room; });
  io.poll();
  wake_all();  // nothing changed
  io.poll();
  EXPECT_TRUE(done.empty());
  {
    std::lock_guard lock(core->mu);
    core->room = true;
  }
  wake_all();
  io.poll();
  EXPECT_EQ(done, (std::vector<std::string>{"writer"}));
  {
    std::lock_guard lock(core->mu);
    core->messages = 1;
  }
  wake_all();
  io.poll();
  EXPECT_EQ(done, (std::vector<std::string>{"writer", "reader"}));
}

}  // namespace
}  // namespace pvk_common::webrtc
