#include "libs/pvk_common/named_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "libs/sys/thread_name.h"

namespace {

// Every worker takes the name, including those that would otherwise stay idle:
// tasks that hold their worker until all have started reach each one.
TEST(NamePoolWorkers, EveryWorkerTakesTheName) {
  constexpr int kWorkers = 5;
  boost::asio::thread_pool pool(kWorkers);
  pvk_common::name_pool_workers(pool, "pool-under-test-long");  // cut to 15 bytes

  std::mutex mu;
  std::set<std::string> names;
  std::set<std::thread::id> threads;
  std::latch all(kWorkers);
  for (int i = 0; i < kWorkers; ++i) {
    boost::asio::post(pool, [&] {
      {
        std::lock_guard lock(mu);
        names.insert(sys::current_thread_name());
        threads.insert(std::this_thread::get_id());
      }
      all.arrive_and_wait();
    });
  }
  pool.join();
  EXPECT_EQ(threads.size(), static_cast<size_t>(kWorkers));
  EXPECT_EQ(names, std::set<std::string>{"pool-under-test"});
}

}  // namespace
