// The runner's test fixture: a fresh simulated window system, toolkit, main
// queue (fake clock, bound to the test thread), relative mouse state and
// process-wide window values, and a core library whose main entry is counted
// and recorded in the simulation's call log.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "libs/sys/sim/main_queue.h"
#include "libs/sys/sim/sim_call_log.h"
#include "libs/sys/sim/ui_toolkit.h"
#include "libs/sys/sim/window_system.h"
#include "libs/sys/system_log.h"
#include "runner/core.h"
#include "runner/host_channel.h"
#include "runner/main_flutter_window.h"
#include "runner/relative_mouse.h"

namespace runner_test {

inline int g_core_main_calls = 0;
inline int g_core_untitled_calls = 0;
inline void counted_core_main() {
  ++g_core_main_calls;
  sys::sim::record_call("core_main");
}
inline void counted_core_untitled() { ++g_core_untitled_calls; }

inline std::shared_ptr<sys::ws::Screen> make_screen(double w, double h, double vw, double vh) {
  auto s = std::make_shared<sys::ws::Screen>();
  s->frame = {0, 0, w, h};
  s->visible_frame = {0, 0, vw, vh};
  return s;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh();
    runner::Core::instance().use({counted_core_main, counted_core_untitled});
  }
  void TearDown() override {
    main_window_.reset();
    fresh();
  }

  static void fresh() {
    auto& q = sys::MainQueue::instance();
    q.bind_main_thread();
    q.clear();
    q.use_fake_clock(1'000'000);
    sys::ws::Simulator::instance().reset();
    sys::ui::Simulator::instance().reset();
    sys::sim::clear_calls();
    runner::MainFlutterWindow::reset_process_state();
    runner::RelativeMouseState::reset_shared();
    g_core_main_calls = 0;
    g_core_untitled_calls = 0;
  }

  // A main window on `screen` with the frame the interface file gives, loaded.
  std::shared_ptr<runner::MainFlutterWindow> load_main_window(std::shared_ptr<const sys::ws::Screen> screen = nullptr) {
    if (!screen) screen = main_screen_;
    auto w = std::make_shared<runner::MainFlutterWindow>(screen, kInitialFrame);
    w->awake_from_nib();
    if (!main_window_) main_window_ = w;
    return w;
  }

  std::shared_ptr<sys::ui::Messenger> main_messenger() const {
    return main_window_->content_view_controller()->messenger();
  }

  // The interface calls the host channel of the main window.
  std::shared_ptr<sys::ui::PendingReply> call(const std::string& method, sys::ui::Value args = {}) {
    return main_messenger()->invoke(runner::kHostChannelName, method, std::move(args));
  }

  static constexpr sys::ws::Rect kInitialFrame{100, 100, 1024, 700};
  std::shared_ptr<sys::ws::Screen> main_screen_ = make_screen(1440, 900, 800, 600);
  std::shared_ptr<runner::MainFlutterWindow> main_window_;
};

// The answer of a call that answered with a value.
inline sys::ui::Value value_of(const std::shared_ptr<sys::ui::PendingReply>& p) {
  auto r = p->reply();
  EXPECT_TRUE(r.has_value()) << "no answer";
  if (!r) return {};
  EXPECT_EQ(r->kind, sys::ui::Reply::Kind::Success);
  return r->value;
}

}  // namespace runner_test
