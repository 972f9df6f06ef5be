// A clean simulated Mac for privacy-mode tests: displays, input, the main queue
// on a fake clock driven by the test thread, and a capture of the system log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "libs/sys/sim/display.h"
#include "libs/sys/sim/input_events.h"
#include "libs/sys/sim/main_queue.h"
#include "libs/sys/sim/sim_call_log.h"
#include "libs/sys/system_log.h"
#include "src/privacy_mode/blackout.h"
#include "tests/support/support.h"

namespace libquendrix::privacy_mode::test_support {

inline sys::display::SimDisplay display(uint32_t id, std::string uuid, uint32_t samples = 4) {
  sys::display::SimDisplay d;
  d.id = id;
  d.uuid = std::move(uuid);
  d.capacity = samples;
  d.samples = samples;
  return d;
}

class SimulatedMac : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)MacSetPrivacyMode(false);
    displays().reset();
    input().reset();
    queue().clear();
    queue().bind_main_thread();
    queue().use_fake_clock(1'000'000);
    sys::sim::clear_calls();
  }
  void TearDown() override {
    (void)MacSetPrivacyMode(false);
    queue().clear();
  }

  static sys::display::Simulator& displays() { return sys::display::Simulator::instance(); }
  static sys::input::Simulator& input() { return sys::input::Simulator::instance(); }
  static sys::MainQueue& queue() { return sys::MainQueue::instance(); }
  static std::vector<std::string> calls() { return sys::sim::calls(); }
  static bool called(const std::string& entry) {
    const auto c = calls();
    return std::find(c.begin(), c.end(), entry) != c.end();
  }
  // Moves the fake clock in 200 ms steps up to `ms` and runs what falls due.
  static void run_for(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += 200) {
      queue().advance(std::chrono::milliseconds(std::min<uint64_t>(200, ms - t)));
      queue().pump();
    }
  }

  // Runs `work(w)` for w in 1..workers, each on a thread of its own, while
  // this thread serves the main queue on the fake clock (calling `on_main` with
  // the round number between rounds) and another thread fires the `flags` in
  // turn at displays 1 and 2. Then runs what is left on the main queue. A
  // deadlock would block this thread itself, so a watchdog ends the process
  // after 90 s. False when a worker did not finish within 60 s (both scaled by the
  // test time factor).
  static bool run_with_workers(int workers, const std::function<void(int)>& work,
                               const std::function<void(int)>& on_main, const std::vector<uint32_t>& flags) {
    queue().use_fake_clock(0);
    std::promise<void> finished;
    std::thread watchdog([f = finished.get_future()]() mutable {
      if (f.wait_for(qx_test::scaled(std::chrono::seconds(90))) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: privacy mode calls did not finish in time\n");
        std::abort();
      }
    });
    std::atomic<int> done{0};
    std::atomic<bool> stop_events{false};
    std::vector<std::thread> threads;
    for (int w = 1; w <= workers; ++w)
      threads.emplace_back([&, w] {
        work(w);
        done.fetch_add(1);
      });
    std::thread events([&] {
      for (size_t i = 0; !stop_events; ++i) displays().fire(static_cast<uint32_t>(1 + i % 2), flags[i % flags.size()]);
    });
    const auto deadline = std::chrono::steady_clock::now() + qx_test::scaled(std::chrono::seconds(60));
    for (int round = 0; done.load() < workers && std::chrono::steady_clock::now() < deadline; ++round) {
      queue().advance(std::chrono::milliseconds(200));
      queue().pump_for(std::chrono::milliseconds(1));
      on_main(round);
    }
    stop_events = true;
    events.join();
    const bool all_done = done.load() == workers;
    if (all_done) {
      for (auto& t : threads) t.join();
      // Main-thread work left over (ticks, shutdowns, taking taps down) still runs to its end.
      queue().run_until_idle();
    } else {
      for (auto& t : threads) t.detach();
    }
    finished.set_value();
    watchdog.join();
    return all_done;
  }

  sys::SystemLogCapture log_;
};

}  // namespace libquendrix::privacy_mode::test_support
