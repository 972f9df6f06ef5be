// A clean simulated Mac for privacy-mode tests: displays, input, the main queue
// on a fake clock driven by the test thread, and a capture of the system log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libs/sys/display.h"
#include "libs/sys/input_events.h"
#include "libs/sys/main_queue.h"
#include "libs/sys/sim_call_log.h"
#include "libs/sys/system_log.h"
#include "src/privacy_mode/blackout.h"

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

  sys::SystemLogCapture log_;
};

}  // namespace libquendrix::privacy_mode::test_support
