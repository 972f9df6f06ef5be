#include "src/privacy_mode/blackout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "src/privacy_mode/test_fixture.h"

// Counts the allocations of the calling thread while armed, to show which
// paths allocate nothing.
namespace {
thread_local bool g_count_allocations = false;
thread_local int g_allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (g_count_allocations) ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// (The library's operator delete releases with free, which matches.)

namespace libquendrix::privacy_mode::native {
namespace {

using sys::display::kAddFlag;
using sys::display::kBeginConfigurationFlag;
using sys::display::kRemoveFlag;
using sys::display::kSetModeFlag;
using test_support::display;

class Blackout : public test_support::SimulatedMac {};

TEST_F(Blackout, TurnsOnOnceAndOffRestoresEveryTable) {
  displays().add_display(display(1, "UUID-A"));
  displays().add_display(display(2, "UUID-B", 8));
  const auto lit1 = displays().current(1), lit2 = displays().current(2);

  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_TRUE(displays().is_dark(1));
  EXPECT_TRUE(displays().is_dark(2));
  EXPECT_TRUE(input().tap_installed());
  EXPECT_TRUE(input().tap_enabled());
  EXPECT_EQ(input().tap_mask(), 0x0E400CFEu);
  EXPECT_EQ(displays().callback_count(), 1u);

  sys::sim::clear_calls();
  EXPECT_TRUE(MacSetPrivacyMode(true));  // already on: no display is touched
  EXPECT_TRUE(calls().empty());

  EXPECT_TRUE(MacSetPrivacyMode(false));
  EXPECT_EQ(displays().current(1), lit1);
  EXPECT_EQ(displays().current(2), lit2);
  EXPECT_FALSE(input().tap_installed());
  EXPECT_EQ(displays().callback_count(), 0u);
  EXPECT_TRUE(called("restore_colorsync"));  // teardown always restores ColorSync

  sys::sim::clear_calls();
  EXPECT_TRUE(MacSetPrivacyMode(false));  // already off
  EXPECT_TRUE(calls().empty());
}

TEST_F(Blackout, NoDisplayStillInstallsTapAndCallback) {
  EXPECT_TRUE(MacSetPrivacyMode(true));
  EXPECT_TRUE(input().tap_installed());
  EXPECT_EQ(displays().callback_count(), 1u);
  EXPECT_NE(current_session(), 0u);
}

// A turn-on that cannot darken every online display fails and undoes its work.
TEST_F(Blackout, TurnOnFailsUnlessEveryDisplayGoesDark) {
  struct Case {
    const char* name;
    sys::display::SimDisplay second;
    std::vector<std::string> lines;
    bool colorsync;  // the restore of the clean-up failed, so ColorSync is the fallback
  };
  auto failing_set = display(2, "UUID-B");
  failing_set.set_error = 1001;
  auto zero = display(2, "UUID-B");
  zero.capacity = 0;
  auto unreadable = display(2, "UUID-B");
  unreadable.get_error = 1004;
  const std::vector<Case> cases = {
      {"set fails", failing_set,
       {"MacSetPrivacyMode: Failed to blackout display (ID: 2, UUID: UUID-B, error: 1001)",
        "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)",
        "Failed to restore gamma for display (ID: 2, UUID: UUID-B, error: 1001)",
        "Some displays failed to restore gamma during cleanup, using CGDisplayRestoreColorSyncSettings as fallback"},
       true},
      {"zero capacity", zero,
       {"MacSetPrivacyMode: Display 2 (UUID: UUID-B) has zero gamma table capacity, not supported",
        "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)"},
       false},
      {"unreadable table", unreadable,
       {"MacSetPrivacyMode: Failed to get gamma table for display 2 (UUID: UUID-B)",
        "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    sys::SystemLogCapture log;
    displays().add_display(display(1, "UUID-A"));
    displays().add_display(c.second);
    const auto lit1 = displays().current(1);

    EXPECT_FALSE(MacSetPrivacyMode(true));
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_EQ(displays().current(1), lit1);  // the first display's saved table written back
    EXPECT_FALSE(input().tap_installed());
    EXPECT_EQ(displays().callback_count(), 0u);
    EXPECT_EQ(called("restore_colorsync"), c.colorsync);
    EXPECT_EQ(current_session(), 0u);
    // Nothing saved survives: a later turn-on reads the tables afresh.
    displays().remove_display(2);
    sys::sim::clear_calls();
    EXPECT_TRUE(MacSetPrivacyMode(true));
    EXPECT_TRUE(called("get 1"));
    EXPECT_TRUE(MacSetPrivacyMode(false));
  }
}

TEST_F(Blackout, CleanupOrderIsCallbackTapRestoreThenColorSyncOnlyOnFailure) {
  displays().add_display(display(1, "UUID-A"));
  auto bad = display(2, "UUID-B");
  bad.set_error = 1001;
  displays().add_display(bad);
  ASSERT_FALSE(MacSetPrivacyMode(true));
  auto c = calls();
  auto at = [&](const std::string& e) { return std::find(c.begin(), c.end(), e) - c.begin(); };
  const auto cb = at("remove_reconfiguration_callback"), tap = at("tap_release"), cs = at("restore_colorsync");
  ASSERT_LT(cs, static_cast<long>(c.size()));
  EXPECT_LT(cb, tap);
  // The restore writes display 1 back between the tap's removal and ColorSync.
  const auto restore1 = std::find(c.begin() + tap, c.end(), std::string("set 1")) - c.begin();
  EXPECT_LT(tap, restore1);
  EXPECT_LT(restore1, cs);
}

TEST_F(Blackout, DisplayWithoutUuidRefusesTurnOnWithoutFallbackLine) {
  displays().add_display(display(1, "UUID-A"));
  auto no_uuid = display(2, "");
  no_uuid.uuid_fails = true;
  displays().add_display(no_uuid);
  const auto lit1 = displays().current(1);
  EXPECT_FALSE(MacSetPrivacyMode(true));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"MacSetPrivacyMode: Failed to get UUID for display 2, privacy "
                                                   "mode requires all displays"});
  EXPECT_EQ(displays().current(1), lit1);
  EXPECT_FALSE(input().tap_installed());
}

TEST_F(Blackout, TapCreationFailureTouchesNothing) {
  displays().add_display(display(1, "UUID-A"));
  input().fail_tap_creation(true);
  EXPECT_FALSE(MacSetPrivacyMode(true));
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."});
  EXPECT_EQ(calls(), std::vector<std::string>{"tap_create"});
  EXPECT_FALSE(displays().is_dark(1));
  EXPECT_EQ(displays().callback_count(), 0u);
}

TEST_F(Blackout, SharedUuidIsSavedOnceAndRestoredToFirstDisplay) {
  auto first = display(1, "SAME");
  first.system_default = {0.1f, 0.2f, 0.3f, 0.4f, 0.1f, 0.2f, 0.3f, 0.4f, 0.1f, 0.2f, 0.3f, 0.4f};
  displays().add_display(first);
  displays().add_display(display(2, "SAME"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_TRUE(called("get 1"));
  EXPECT_FALSE(called("get 2"));
  EXPECT_TRUE(displays().is_dark(1));
  EXPECT_TRUE(displays().is_dark(2));

  sys::sim::clear_calls();
  ASSERT_TRUE(MacSetPrivacyMode(false));
  auto c = calls();
  const auto cs = std::find(c.begin(), c.end(), std::string("restore_colorsync"));
  EXPECT_EQ(std::count(c.begin(), cs, std::string("set 1")), 1);
  EXPECT_EQ(std::count(c.begin(), cs, std::string("set 2")), 0);
}

TEST_F(Blackout, OffReportsRestoreFailureAndSkipsDisplaysGoneOffline) {
  displays().add_display(display(1, "UUID-A"));
  displays().add_display(display(2, "UUID-B"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  displays().remove_display(2);
  EXPECT_TRUE(MacSetPrivacyMode(false));
  EXPECT_EQ(log_.count("Display with UUID UUID-B no longer online, skipping gamma restore"), 1u);

  ASSERT_TRUE(MacSetPrivacyMode(true));
  displays().modify(1, [](auto& d) { d.set_error = 1003; });
  EXPECT_FALSE(MacSetPrivacyMode(false));
  EXPECT_EQ(log_.count("Failed to restore gamma for display (ID: 1, UUID: UUID-A, error: 1003)"), 1u);
  EXPECT_FALSE(displays().is_dark(1));  // ColorSync brought it back all the same
  EXPECT_EQ(current_session(), 0u);     // and privacy mode is off
  EXPECT_FALSE(shutdown_requested());
  EXPECT_FALSE(monitor_scheduled());
}

TEST_F(Blackout, MonitorReblackensOnAnySampleAboveOneHundredth) {
  displays().add_display(display(1, "UUID-A"));
  displays().add_display(display(2, "UUID-B"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_EQ(queue().pending(), 0u);  // turning on starts no monitor

  displays().fire(1, kSetModeFlag);
  EXPECT_EQ(log_.count("Display 1 mode changed during privacy mode, reapplying blackout"), 1u);
  EXPECT_EQ(log_.count("Starting blackout monitor: after display mode change"), 1u);

  // Exactly 0.01 is still dark.
  displays().set_current(2, std::vector<float>(12, 0.01f));
  run_for(200);
  EXPECT_EQ(log_.count("Gamma was restored by system, reapplying blackout"), 0u);
  EXPECT_FALSE(displays().is_dark(2));

  // 0.0101 on one sample of the second display re-blackens every display.
  auto table = std::vector<float>(12, 0.0f);
  table[7] = 0.0101f;
  displays().set_current(2, table);
  displays().set_current(1, std::vector<float>(12, 0.005f));
  run_for(200);
  EXPECT_EQ(log_.count("Gamma was restored by system, reapplying blackout"), 1u);
  EXPECT_TRUE(displays().is_dark(1));
  EXPECT_TRUE(displays().is_dark(2));
}

TEST_F(Blackout, BlackoutFailuresOfSingleDisplaysAreLogged) {
  displays().add_display(display(1, "UUID-A"));
  displays().add_display(display(2, "UUID-B"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  // The monitor's re-blackening goes on past a display that refuses it.
  displays().modify(1, [](auto& d) { d.set_error = 1001; });
  displays().set_current(1, std::vector<float>(12, 0.5f));
  displays().set_current(2, std::vector<float>(12, 0.5f));
  displays().fire(1, kSetModeFlag);
  run_for(200);
  EXPECT_EQ(log_.count("ApplyBlackoutToDisplay: Failed to set gamma for display 1 (error 1001)"), 1u);
  EXPECT_TRUE(displays().is_dark(2));
  // A known display that comes back without a gamma table ends privacy mode.
  displays().remove_display(2);
  auto tableless = display(2, "UUID-B");
  tableless.capacity = 0;
  displays().add_display(tableless);
  displays().fire(2, kAddFlag);
  EXPECT_EQ(log_.count("ApplyBlackoutToDisplay: Display 2 has zero gamma table capacity, blackout not supported"), 1u);
  EXPECT_EQ(log_.count("DisplayReconfigurationCallback: Failed to blackout display 2 (UUID: UUID-B), exiting privacy "
                       "mode"),
            1u);
  EXPECT_EQ(log_.count("Privacy mode shutdown requested: Failed to blackout newly added display"), 1u);
}

TEST_F(Blackout, LaterEventExtendsTheSingleChainOfTicks) {
  displays().add_display(display(1, "UUID-A"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  displays().fire(1, kSetModeFlag);
  run_for(3000);
  displays().fire(1, kRemoveFlag);
  EXPECT_EQ(log_.count("Display 1 removed during privacy mode"), 1u);
  EXPECT_EQ(queue().pending(), 1u);  // one chain
  run_for(4800);  // 7800 ms after the first event, 4800 after the second
  EXPECT_TRUE(monitor_scheduled());
  EXPECT_EQ(log_.count("Blackout monitoring period ended"), 0u);
  run_for(200);  // 5000 ms after the second
  EXPECT_FALSE(monitor_scheduled());
  EXPECT_EQ(log_.count("Blackout monitoring period ended"), 1u);
  EXPECT_EQ(queue().pending(), 0u);
}

TEST_F(Blackout, AddedDisplayIsBlackedOutWithKnownOrNewUuid) {
  displays().add_display(display(1, "UUID-A"));
  displays().add_display(display(2, "UUID-B"));
  ASSERT_TRUE(MacSetPrivacyMode(true));

  // A display that comes back with a UUID already saved is not read again.
  displays().remove_display(2);
  displays().add_display(display(2, "UUID-B"));
  sys::sim::clear_calls();
  displays().fire(2, kAddFlag);
  EXPECT_FALSE(called("get 2"));
  EXPECT_TRUE(displays().is_dark(2));
  EXPECT_EQ(log_.count("Display 2 added during privacy mode, applying blackout"), 1u);
  EXPECT_EQ(log_.count("Starting blackout monitor: after new display added"), 1u);

  // A new display has its table saved, so turning off restores it.
  displays().add_display(display(3, "UUID-C", 6));
  const auto lit3 = displays().current(3);
  displays().fire(3, kAddFlag);
  EXPECT_TRUE(called("get 3"));
  EXPECT_TRUE(displays().is_dark(3));
  EXPECT_TRUE(MacSetPrivacyMode(false));
  EXPECT_EQ(displays().current(3), lit3);
}

TEST_F(Blackout, AddedDisplayThatCannotBeHandledEndsPrivacyModeOnce) {
  struct Case {
    const char* name;
    sys::display::SimDisplay added;
    std::string line, reason;
  };
  auto no_uuid = display(3, "");
  auto zero = display(3, "UUID-C");
  zero.capacity = 0;
  auto unreadable = display(3, "UUID-C");
  unreadable.get_error = 1004;
  auto unsettable = display(3, "UUID-C");
  unsettable.set_error = 1001;
  const std::vector<Case> cases = {
      {"no uuid", no_uuid, "Failed to get UUID for newly added display 3, exiting privacy mode",
       "Failed to get UUID for newly added display"},
      {"zero capacity", zero,
       "DisplayReconfigurationCallback: Display 3 (UUID: UUID-C) has zero gamma table capacity, exiting privacy mode",
       "Newly added display has zero gamma table capacity"},
      {"unreadable", unreadable,
       "DisplayReconfigurationCallback: Failed to get gamma table for display 3 (UUID: UUID-C), exiting privacy mode",
       "Failed to get gamma table for newly added display"},
      {"blackout fails", unsettable,
       "DisplayReconfigurationCallback: Failed to blackout display 3 (UUID: UUID-C), exiting privacy mode",
       "Failed to blackout newly added display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    sys::SystemLogCapture log;
    displays().add_display(display(1, "UUID-A"));
    ASSERT_TRUE(MacSetPrivacyMode(true));
    const uint64_t session = current_session();
    displays().add_display(c.added);
    displays().fire(3, kAddFlag);
    displays().fire(3, kAddFlag);  // requested once only
    EXPECT_EQ(log.count(c.line), 2u);
    EXPECT_EQ(log.count("Privacy mode shutdown requested: " + c.reason), 1u);
    EXPECT_NE(current_session(), 0u);  // deferred: still on until the main queue runs it
    queue().pump();
    EXPECT_EQ(log.count("Executing deferred privacy mode shutdown"), 1u);
    EXPECT_EQ(current_session(), 0u);
    EXPECT_TRUE(ended_by_shutdown(session));
    EXPECT_FALSE(displays().is_dark(1));
    EXPECT_FALSE(input().tap_installed());
  }
}

TEST_F(Blackout, PendingShutdownIsCancelledByTurnOffOrDoneByTurnOn) {
  displays().add_display(display(1, "UUID-A"));
  auto no_uuid = display(3, "");

  // Turning off in the window clears the request: the queued shutdown does nothing.
  ASSERT_TRUE(MacSetPrivacyMode(true));
  displays().add_display(no_uuid);
  displays().fire(3, kAddFlag);
  ASSERT_TRUE(shutdown_requested());
  EXPECT_TRUE(MacSetPrivacyMode(false));
  EXPECT_FALSE(shutdown_requested());
  queue().pump();
  EXPECT_EQ(log_.count("Executing deferred privacy mode shutdown"), 0u);

  // Turning on in the window does not report the doomed session as on: the
  // shutdown is done at once and privacy mode starts afresh, so the queued
  // shutdown finds nothing to do.
  displays().remove_display(3);
  ASSERT_TRUE(MacSetPrivacyMode(true));
  const uint64_t first = current_session();
  displays().add_display(no_uuid);
  displays().fire(3, kAddFlag);
  displays().remove_display(3);
  EXPECT_TRUE(MacSetPrivacyMode(true));
  EXPECT_TRUE(ended_by_shutdown(first));
  const uint64_t second = current_session();
  EXPECT_NE(second, first);
  queue().pump();
  EXPECT_EQ(log_.count("Executing deferred privacy mode shutdown"), 0u);
  EXPECT_EQ(current_session(), second);
  EXPECT_TRUE(displays().is_dark(1));

  // And when the display that caused it is still there, the fresh turn-on fails.
  displays().add_display(no_uuid);
  displays().fire(3, kAddFlag);
  EXPECT_FALSE(MacSetPrivacyMode(true));
  EXPECT_EQ(current_session(), 0u);
  EXPECT_FALSE(displays().is_dark(1));
}

TEST_F(Blackout, BeginFlagReturnsWithoutTheLock) {
  displays().add_display(display(1, "UUID-A"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  std::unique_lock held(state_mutex());
  auto begin = std::async(std::launch::async, [] { displays().fire(1, kBeginConfigurationFlag | kSetModeFlag); });
  EXPECT_EQ(begin.wait_for(qx_test::scaled(std::chrono::seconds(5))), std::future_status::ready);
  // The tap callback takes no lock either.
  auto tap = std::async(std::launch::async, [] { return input().hardware_event(sys::input::kKeyDown, 12); });
  ASSERT_EQ(tap.wait_for(qx_test::scaled(std::chrono::seconds(5))), std::future_status::ready);
  EXPECT_FALSE(tap.get());
  held.unlock();
  EXPECT_EQ(log_.lines().size(), 0u);
}

TEST_F(Blackout, TapSwallowsHardwareInputOnlyWhileOn) {
  using namespace sys::input;
  displays().add_display(display(1, "UUID-A"));
  struct Row {
    uint32_t type;
    bool passes_while_on;
  };
  const std::vector<Row> rows = {
      {kKeyDown, false},      {kKeyUp, false},        {kLeftMouseDown, false},    {kLeftMouseUp, false},
      {kRightMouseDown, false}, {kRightMouseUp, false}, {kMouseMoved, false},     {kLeftMouseDragged, false},
      {kRightMouseDragged, false}, {kScrollWheel, false}, {kOtherMouseDown, false}, {kOtherMouseUp, false},
      {kOtherMouseDragged, false}, {kFlagsChanged, true},
  };
  ASSERT_TRUE(MacSetPrivacyMode(true));
  for (const auto& r : rows) EXPECT_EQ(input().hardware_event(r.type, 1), r.passes_while_on) << r.type;

  // Input tagged as the system's own passes even from the HID state.
  Event tagged;
  tagged.type = kKeyDown;
  tagged.keycode = 12;
  tagged.source_state_id = kHIDSystemState;
  tagged.source_user_data = 100;
  input().clear_delivered();
  event_post(&tagged);
  EXPECT_EQ(input().delivered().size(), 1u);
  // Synthesised input without the tag and not from the HID state passes too.
  Event other = tagged;
  other.source_user_data = 0;
  other.source_state_id = kCombinedSessionState;
  event_post(&other);
  EXPECT_EQ(input().delivered().size(), 2u);

  ASSERT_TRUE(MacSetPrivacyMode(false));
  for (const auto& r : rows) EXPECT_TRUE(input().hardware_event(r.type, 1)) << r.type;
}

// The callback sits on the path of every input event: for ordinary events it
// takes no lock (see BeginFlagReturnsWithoutTheLock), allocates nothing and
// logs nothing.
TEST_F(Blackout, TapCallbackAllocatesAndLogsNothingForInput) {
  ASSERT_TRUE(MacSetPrivacyMode(true));
  sys::input::Event hardware, tagged, synthetic;
  hardware.type = tagged.type = synthetic.type = sys::input::kKeyDown;
  hardware.source_state_id = tagged.source_state_id = sys::input::kHIDSystemState;
  tagged.source_user_data = 100;
  g_allocations = 0;
  g_count_allocations = true;
  sys::input::Event* results[3] = {
      PrivacyEventTapCallback(nullptr, hardware.type, &hardware, nullptr),
      PrivacyEventTapCallback(nullptr, tagged.type, &tagged, nullptr),
      PrivacyEventTapCallback(nullptr, synthetic.type, &synthetic, nullptr),
  };
  g_count_allocations = false;
  EXPECT_EQ(g_allocations, 0);
  EXPECT_EQ(results[0], nullptr);
  EXPECT_EQ(results[1], &tagged);
  EXPECT_EQ(results[2], &synthetic);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(Blackout, TapDisabledBySystemIsEnabledAgain) {
  ASSERT_TRUE(MacSetPrivacyMode(true));
  input().disable_tap(sys::input::kTapDisabledByTimeout);
  EXPECT_TRUE(input().tap_enabled());
  input().disable_tap(sys::input::kTapDisabledByUserInput);
  EXPECT_TRUE(input().tap_enabled());
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"EventTap was disabled by timeout, re-enabling",
                                                    "EventTap was disabled by user input, re-enabling"}));
  EXPECT_FALSE(input().hardware_event(sys::input::kKeyDown, 1));
}

// Turning off waits for nothing: from another thread it returns while the main
// thread does not serve its queue, input passes at once, and the tap is taken
// down when the main queue runs.
TEST_F(Blackout, TurningOffFromAnotherThreadWaitsForNothing) {
  displays().add_display(display(1, "UUID-A"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  auto off = std::async(std::launch::async, [] { return MacSetPrivacyMode(false); });
  ASSERT_EQ(off.wait_for(qx_test::scaled(std::chrono::seconds(30))), std::future_status::ready);
  EXPECT_TRUE(off.get());
  EXPECT_FALSE(displays().is_dark(1));
  EXPECT_EQ(current_session(), 0u);
  EXPECT_TRUE(input().tap_installed());
  EXPECT_TRUE(input().hardware_event(sys::input::kKeyDown, 12));
  queue().pump();
  EXPECT_FALSE(input().tap_installed());

  // On again before the main queue takes the old tap down: a fresh tap blocks,
  // and taking the old one down leaves the fresh one alone.
  ASSERT_TRUE(MacSetPrivacyMode(true));
  auto again = std::async(std::launch::async, [] { return MacSetPrivacyMode(false); });
  ASSERT_EQ(again.wait_for(qx_test::scaled(std::chrono::seconds(30))), std::future_status::ready);
  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_FALSE(input().hardware_event(sys::input::kKeyDown, 12));
  queue().pump();
  EXPECT_TRUE(input().tap_installed());
  EXPECT_FALSE(input().hardware_event(sys::input::kKeyDown, 12));
  EXPECT_TRUE(displays().is_dark(1));
}

// Turning on needs the main thread: from another thread it runs there, and
// the caller waits holding no lock.
TEST_F(Blackout, TurningOnFromAnotherThreadRunsOnTheMainThread) {
  displays().add_display(display(1, "UUID-A"));
  auto on = std::async(std::launch::async, [] { return MacSetPrivacyMode(true); });
  const auto limit = std::chrono::steady_clock::now() + qx_test::scaled(std::chrono::seconds(30));
  while (queue().pending() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_EQ(queue().pending(), 1u);
  EXPECT_EQ(on.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(displays().is_dark(1));
  {
    std::unique_lock state(state_mutex(), std::try_to_lock);
    EXPECT_TRUE(state.owns_lock());
  }
  queue().pump();
  ASSERT_EQ(on.wait_for(qx_test::scaled(std::chrono::seconds(30))), std::future_status::ready);
  EXPECT_TRUE(on.get());
  EXPECT_TRUE(displays().is_dark(1));
  EXPECT_TRUE(input().tap_installed());
  // Already on: answered at once, without the main thread.
  auto twice = std::async(std::launch::async, [] { return MacSetPrivacyMode(true); });
  ASSERT_EQ(twice.wait_for(qx_test::scaled(std::chrono::seconds(30))), std::future_status::ready);
  EXPECT_TRUE(twice.get());
}

// Callers on worker threads and on the main thread itself while the main
// thread serves the queue and another thread fires display changes: nothing may
// deadlock.
TEST_F(Blackout, SwitchingFromWorkersWhileMainRunsTicksConcurrency) {
  displays().add_display(display(1, "UUID-A"));
  displays().add_display(display(2, "UUID-B"));
  const bool finished = run_with_workers(
      3, [](int w) { for (int i = 0; i < 150; ++i) (void)MacSetPrivacyMode((i + w) % 2 == 0); },
      [](int round) {
        if (round % 4 == 0) (void)MacSetPrivacyMode(round % 8 == 0);
      },
      {kSetModeFlag, kRemoveFlag, kBeginConfigurationFlag, kAddFlag});
  ASSERT_TRUE(finished) << "deadlock: workers did not finish";
  (void)MacSetPrivacyMode(false);
  EXPECT_EQ(current_session(), 0u);
}

}  // namespace
}  // namespace libquendrix::privacy_mode::native
