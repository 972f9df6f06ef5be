/*
 * Exercises the relative mouse mode against the simulated window system. Tests typically enable
 * the mode, deliver events through the simulator to the registered monitor, and compare the
 * messages recorded by a messenger, the association calls and the captured log lines with what is
 * expected. The fixture resets the shared state and the simulator once per test, so tests that
 * loop over a table of cases repeat that reset themselves; otherwise a mode left on by one case
 * would turn the next enable into a mere channel swap.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "runner/test_runner_fixture.h"

namespace runner_test {
namespace {

using sys::ui::Value;
using sys::ws::MouseEvent;
using sys::ws::Simulator;

class RelativeMouse : public RunnerTest {
 protected:
  // Binds the channel to the messenger held at the time of the call, so a test that replaces
  // messenger_ must do so before making its channel.
  std::shared_ptr<sys::ui::MethodChannel> channel(const std::string& name) {
    return std::make_shared<sys::ui::MethodChannel>(name, messenger_);
  }
  std::vector<sys::ui::Messenger::Sent> sent() const { return messenger_->sent(); }
  static std::shared_ptr<runner::RelativeMouseState> state() { return runner::RelativeMouseState::shared(); }
  static Value delta(int64_t dx, int64_t dy) { return Value::Map{{"dx", dx}, {"dy", dy}}; }

  std::shared_ptr<sys::ui::Messenger> messenger_ = std::make_shared<sys::ui::Messenger>();
};

TEST_F(RelativeMouse, EnableDissociatesAndWatchesMovesAndDrags) {
  EXPECT_TRUE(runner::enableNativeRelativeMouseMode(channel("a")));
  const auto monitors = Simulator::instance().monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].mask, 0x80000E0u);
  const auto assoc = Simulator::instance().associations();
  ASSERT_EQ(assoc.size(), 1u);
  EXPECT_FALSE(assoc[0].connected);
  EXPECT_TRUE(state()->enabled);
  EXPECT_EQ(state()->eventMonitor, monitors[0].token);
}

TEST_F(RelativeMouse, EventsArePassedOnUnchangedAndOnlyMaskedTypesAreSeen) {
  ASSERT_TRUE(runner::enableNativeRelativeMouseMode(channel("a")));
  for (uint32_t type : {sys::ws::kMouseMoved, sys::ws::kLeftMouseDragged, sys::ws::kRightMouseDragged,
                        sys::ws::kOtherMouseDragged}) {
    // A full point per event makes each of the four types produce its own message, which the count
    // of 4 below relies on.
    const MouseEvent e{type, 1.0, 0.0};
    EXPECT_EQ(Simulator::instance().deliver(e), e);
  }
  EXPECT_EQ(sent().size(), 4u);
  // A left mouse down (type 1) is not in the mask.
  const MouseEvent down{1, 3.0, 3.0};
  // Its deltas of 3 would have sent a fifth message had the monitor seen it, so the unchanged
  // count shows that the mask filtered it out.
  EXPECT_EQ(Simulator::instance().deliver(down), down);
  EXPECT_EQ(sent().size(), 4u);
}

TEST_F(RelativeMouse, ZeroDeltaEventsChangeNothing) {
  ASSERT_TRUE(runner::enableNativeRelativeMouseMode(channel("a")));
  // Leaves a fraction of 0.5 behind, so the check below can tell an untouched sum from one that
  // was cleared.
  Simulator::instance().deliver({sys::ws::kMouseMoved, 0.5, 0});
  const MouseEvent zero{sys::ws::kMouseMoved, 0, 0};
  EXPECT_EQ(Simulator::instance().deliver(zero), zero);
  EXPECT_DOUBLE_EQ(state()->accumulatedDeltaX, 0.5);
  EXPECT_TRUE(sent().empty());
}

TEST_F(RelativeMouse, DeltasAccumulateAndWholePointsAreSentTruncatedTowardZero) {
  // One row of input and outcome: sent_after_each holds the running total of messages after each
  // event, not the number that event sent, and left_x and left_y are the fractions that must
  // remain at the end.
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> events;
    std::vector<size_t> sent_after_each;
    std::vector<Value> messages;
    double left_x, left_y;
  };
  // In "back and forth" the sum runs 0.75, 0.25, -0.25, -0.75, -1.25; it first reaches a whole
  // point at the fifth event, which sends -1 and leaves -0.25. Rounding to nearest or down would
  // already have sent something earlier.
  const std::vector<Case> cases = {
      {"three times 0.4", {{0.4, 0}, {0.4, 0}, {0.4, 0}}, {0, 0, 1}, {delta(1, 0)}, 0.2, 0},
      {"minus 1.5", {{-1.5, 0}}, {1}, {delta(-1, 0)}, -0.5, 0},
      {"both axes", {{2.9, -2.7}}, {1}, {delta(2, -2)}, 0.9, -0.7},
      {"y only", {{0.3, 1.25}}, {1}, {delta(0, 1)}, 0.3, 0.25},
      {"back and forth", {{0.75, 0}, {-0.5, 0}, {-0.5, 0}, {-0.5, 0}, {-0.5, 0}}, {0, 0, 0, 0, 1}, {delta(-1, 0)},
       -0.25, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner::RelativeMouseState::reset_shared();
    Simulator::instance().reset();
    // Drops the messages of the previous case, so that the counts below start from zero.
    messenger_ = std::make_shared<sys::ui::Messenger>();
    ASSERT_TRUE(runner::enableNativeRelativeMouseMode(channel("deltas")));
    for (size_t i = 0; i < c.events.size(); ++i) {
      Simulator::instance().deliver({sys::ws::kMouseMoved, c.events[i].first, c.events[i].second});
      EXPECT_EQ(sent().size(), c.sent_after_each[i]) << "after event " << i;
    }
    const auto s = sent();
    // Must stop the test on a mismatch, because the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(s.size(), c.messages.size());
    for (size_t i = 0; i < s.size(); ++i) {
      EXPECT_EQ(s[i].channel, "deltas");
      EXPECT_EQ(s[i].method, "onMouseDelta");
      EXPECT_EQ(s[i].arguments, c.messages[i]);
    }
    // Sums of values such as 0.4 are not exact in binary, hence a tolerance instead of equality.
    EXPECT_NEAR(state()->accumulatedDeltaX, c.left_x, 1e-9);
    EXPECT_NEAR(state()->accumulatedDeltaY, c.left_y, 1e-9);
  }
}

TEST_F(RelativeMouse, EnablingWhileOnReplacesTheChannelAndKeepsTheAccumulation) {
  ASSERT_TRUE(runner::enableNativeRelativeMouseMode(channel("first")));
  Simulator::instance().deliver({sys::ws::kMouseMoved, 0.6, 0});
  // The mode is already on, so this takes the early path that replaces the channel: the sum of 0.6
  // survives, and neither a second monitor nor a second dissociation appears.
  EXPECT_TRUE(runner::enableNativeRelativeMouseMode(channel("second")));
  EXPECT_DOUBLE_EQ(state()->accumulatedDeltaX, 0.6);
  EXPECT_EQ(Simulator::instance().monitors().size(), 1u);
  EXPECT_EQ(Simulator::instance().associations().size(), 1u);
  // 0.6 kept plus 0.6 new gives 1.2, so one point goes out, and it goes to the second channel
  // although half of the movement came before the swap.
  Simulator::instance().deliver({sys::ws::kMouseMoved, 0.6, 0});
  const auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].channel, "second");
  EXPECT_EQ(s[0].arguments, delta(1, 0));
}

TEST_F(RelativeMouse, EnableFailuresLeaveTheModeOff) {
  struct Case {
    const char* name;
    bool fail_dissociation;
    bool fail_monitor;
    std::string line;
    // Expected association calls in order, as pairs of the requested connection and the result
    // code.
    std::vector<std::pair<bool, int>> associations;
  };
  const std::vector<Case> cases = {
      {"dissociation", true, false, "[Quendrix] Failed to dissociate mouse from cursor position: 1001",
       {{false, 1001}}},
      {"monitor", false, true, "[Quendrix] Failed to create event monitor for relative mouse mode",
       {{false, 0}, {true, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner::RelativeMouseState::reset_shared();
    Simulator::instance().reset();
    // A recognisable sum planted while the mode is off shows how far enabling got: it survives
    // when the dissociation fails, and is zero once the code has moved on to creating the monitor.
    state()->accumulatedDeltaX = 0.7;
    if (c.fail_dissociation) Simulator::instance().queue_association_results({1001});
    Simulator::instance().fail_monitor_creation(c.fail_monitor);
    sys::SystemLogCapture log;
    EXPECT_FALSE(runner::enableNativeRelativeMouseMode(channel("a")));
    // Comparing the whole list also proves that undoing the dissociation after a monitor failure
    // logs nothing further.
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    std::vector<std::pair<bool, int>> assoc;
    for (const auto& a : Simulator::instance().associations()) assoc.emplace_back(a.connected, a.result);
    EXPECT_EQ(assoc, c.associations);
    EXPECT_FALSE(state()->enabled);
    EXPECT_EQ(state()->deltaChannel, nullptr);
    EXPECT_FALSE(state()->eventMonitor.has_value());
    EXPECT_TRUE(Simulator::instance().mouse_associated());
    // A dissociation failure changes nothing; a monitor failure has already reset the sums.
    EXPECT_DOUBLE_EQ(state()->accumulatedDeltaX, c.fail_dissociation ? 0.7 : 0.0);
  }
}

TEST_F(RelativeMouse, DisableRemovesTheMonitorAndReassociates) {
  ASSERT_TRUE(runner::enableNativeRelativeMouseMode(channel("a")));
  // Read before disabling, since the monitor list is empty afterwards and the token is needed to
  // check which monitor was removed.
  const uint64_t token = Simulator::instance().monitors().at(0).token;
  Simulator::instance().deliver({sys::ws::kMouseMoved, 0.5, 0.5});
  runner::disableNativeRelativeMouseMode();
  EXPECT_FALSE(state()->enabled);
  EXPECT_FALSE(state()->eventMonitor.has_value());
  EXPECT_EQ(state()->deltaChannel, nullptr);
  EXPECT_EQ(state()->accumulatedDeltaX, 0);
  EXPECT_EQ(state()->accumulatedDeltaY, 0);
  EXPECT_TRUE(Simulator::instance().monitors().empty());
  EXPECT_EQ(Simulator::instance().removed_monitors(), std::vector<uint64_t>{token});
  EXPECT_TRUE(Simulator::instance().mouse_associated());
  // A re-association that succeeds at once must leave no retry in the queue.
  EXPECT_EQ(sys::MainQueue::instance().pending(), 0u);
}

TEST_F(RelativeMouse, DisableWhenOffChangesNothing) {
  sys::SystemLogCapture log;
  runner::disableNativeRelativeMouseMode();
  EXPECT_TRUE(Simulator::instance().associations().empty());
  EXPECT_TRUE(Simulator::instance().removed_monitors().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(RelativeMouse, FailedReassociationIsRetriedOnceAfterFiftyMilliseconds) {
  struct Case {
    const char* name;
    int retry_result;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"retry fails", 1003,
       {"[Quendrix] Failed to re-associate mouse with cursor position: 1002, scheduling retry...",
        "[Quendrix] Retry failed to re-associate mouse: 1003. Cursor may remain locked."}},
      {"retry succeeds", 0, {"[Quendrix] Failed to re-associate mouse with cursor position: 1002, scheduling retry..."}},
  };
  auto& q = sys::MainQueue::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner::RelativeMouseState::reset_shared();
    Simulator::instance().reset();
    ASSERT_TRUE(runner::enableNativeRelativeMouseMode(channel("a")));
    // Queued after enabling, so the dissociation does not use up a result. 1002 goes to the
    // immediate re-association and retry_result to the retry; 1004 is left over for a further
    // attempt, which would show up as a fourth association.
    Simulator::instance().queue_association_results({1002, c.retry_result, 1004});
    sys::SystemLogCapture log;
    runner::disableNativeRelativeMouseMode();
    EXPECT_FALSE(state()->enabled);
    EXPECT_EQ(log.lines().size(), 1u);
    // One millisecond short of the delay on the fake clock: the retry must still be waiting, with
    // just the dissociation and the failed re-association recorded.
    q.advance(std::chrono::milliseconds(49));
    EXPECT_EQ(q.pump(), 0u);
    EXPECT_EQ(Simulator::instance().associations().size(), 2u);
    q.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(q.pump(), 1u);
    // Gives anything the retry might have queued a chance to run before the calls are counted.
    q.run_until_idle();
    EXPECT_EQ(log.lines(), c.lines);
    // Dissociation, the failed re-association and one retry: no further retry.
    const auto assoc = Simulator::instance().associations();
    ASSERT_EQ(assoc.size(), 3u);
    EXPECT_TRUE(assoc[2].connected);
    EXPECT_EQ(assoc[2].result, c.retry_result);
  }
}

TEST_F(RelativeMouse, TheMonitorRefersToTheStateWeakly) {
  ASSERT_TRUE(runner::enableNativeRelativeMouseMode(channel("a")));
  runner::RelativeMouseState::reset_shared();  // the old state is gone
  const MouseEvent e{sys::ws::kMouseMoved, 5, 5};
  // The monitor is still registered, but its weak pointer has expired, so the event passes
  // through; deltas of 5 would otherwise have sent a message.
  EXPECT_EQ(Simulator::instance().deliver(e), e);
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace runner_test
