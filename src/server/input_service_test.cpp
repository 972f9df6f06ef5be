/*
 * Tests the held-key bookkeeping and the releases against simulated input events, keyboard layout
 * and main queue. The fixture replaces two clocks: one gives press times, the other drives log
 * throttling, so hours of holding or silence pass by assignment. A typical test records presses at
 * chosen times, runs a release pass, drains the queue by hand and compares the delivered key-ups,
 * the held set and the captured log. The state is process-wide, so it is reset around every test.
 * The last tests add real threads to check the exit path and the locking.
 */
#include "src/server/input_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/log/throttle.h"
#include "libs/sys/sim/input_events.h"
#include "libs/sys/sim/keyboard_layout.h"
#include "libs/sys/sim/main_queue.h"
#include "tests/support/support.h"

namespace libquendrix::server::input_service {
namespace {

using namespace std::chrono_literals;
using C = Key::Code;
using pvk_common::log::Capture;
using pvk_common::log::Level;

constexpr const char* kNoVirtualInput = "Failed to inject macOS key-up: virtual input is not initialized";
constexpr const char* kCannotMap = "Cannot map macOS Ravik key-up to a keycode";

// The press-time clock of the tests.
std::atomic<MonotonicTime> g_press_now{MonotonicTime(100h)};
// The throttle clock of the tests.
pvk_common::log::MonotonicClock::time_point g_throttle_now = pvk_common::log::MonotonicClock::time_point(1000h);
pvk_common::log::MonotonicClock::time_point throttle_now() { return g_throttle_now; }

std::vector<sys::input::Event> delivered() { return sys::input::Simulator::instance().delivered(); }

// Returns the keycodes in delivery order and, on the way, fails the test for an event that is not
// a key-up or lacks the expected user data.
std::vector<uint16_t> delivered_key_ups() {
  std::vector<uint16_t> codes;
  for (const auto& e : delivered()) {
    EXPECT_EQ(e.type, sys::input::kKeyUp);
    EXPECT_EQ(e.source_user_data, 100);
    codes.push_back(e.keycode);
  }
  return codes;
}

// Takes the held set's lock itself, so it must not be called with that lock held.
bool is_held(const KeysDown& key) {
  auto& k = keys_down();
  std::lock_guard lock(k.mu);
  return k.keys.count(key) != 0;
}

size_t held_count() {
  auto& k = keys_down();
  std::lock_guard lock(k.mu);
  return k.keys.size();
}

void clear_held() {
  auto& k = keys_down();
  std::lock_guard lock(k.mu);
  k.keys.clear();
}

// Moves the shared clock to `at` for one press and then puts it back. Other threads reading the
// clock meanwhile would see the borrowed time, so the tests call it while no such thread is
// running.
void press_at(const KeysDown& key, MonotonicTime at) {
  const MonotonicTime saved = g_press_now;
  g_press_now = at;
  record_key_state(key, true);
  g_press_now = saved;
}

// Records what the generic event simulator was asked to post.
class RecordingVirtualInput : public VirtualInput {
 public:
  // Runs under the simulator's lock, so it only stores the event.
  void post(const RawKeyEvent& event) override { events.push_back(event); }
  std::vector<RawKeyEvent> events;
};

class InputServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    // Every test starts past the quiet interval of every throttled call site.
    next_window();
  }
  void TearDown() override { reset(); }
  // Also called between the rows of table tests, so that keys, queued items and events of one row
  // do not leak into the next.
  static void reset() {
    sys::input::Simulator::instance().reset();
    sys::keyboard::Simulator::instance().reset();
    sys::MainQueue::instance().clear();
    clear_held();
    // Without this, the first test of the exit path would turn the later ones into calls that
    // return at once.
    exit_release_done().store(false);
    auto& s = event_simulator();
    std::lock_guard lock(s.mu);
    // A test may have pointed this at an object on its own stack, which must not be used after the
    // test.
    s.virtual_input = nullptr;
  }
  // The throttle clock only moves forward and is not reset, because the counters of the throttled
  // call sites outlive a test.
  static void next_window() { g_throttle_now += 1h; }
  static size_t run_main_queue() { return sys::MainQueue::instance().run_until_idle(); }

  // Members are built before SetUp and destroyed after TearDown, so both test clocks are in place
  // for the resets too.
  sys::ScopedSource<pvk_common::log::ThrottleEnv> clock_{
      pvk_common::log::throttle_env(), [](pvk_common::log::ThrottleEnv& e) { e.now = &throttle_now; }};
  sys::ScopedSource<InputServiceEnv> press_clock_{
      input_service_env(), [](InputServiceEnv& e) { e.now = [] { return g_press_now.load(); }; }};
};

TEST_F(InputServiceTest, KeysDownIdentityAndOrder) {
  EXPECT_EQ(KeysDown(RawKey{5}), KeysDown(RawKey{5}));
  EXPECT_NE(KeysDown(RawKey{5}), KeysDown(RavikKey{5}));
  EXPECT_NE(KeysDown(RavikKey{5}), KeysDown(RavikKey{6}));
  EXPECT_EQ(KeysDown(RawKey{5}).index(), 0u);
  EXPECT_EQ(KeysDown(RavikKey{5}).index(), 1u);
  // The variant's index decides before the code does, so even the largest raw code sorts before
  // the smallest RavikKey.
  EXPECT_LT(KeysDown(RawKey{0xFFFFFFFF}), KeysDown(RavikKey{0}));
  // A code beyond 32 bits must be compared in full; cut to 32 bits it would be 0 and sort first.
  EXPECT_LT(KeysDown(RavikKey{1}), KeysDown(RavikKey{0x100000000}));
}

TEST_F(InputServiceTest, RecordKeyState) {
  press_at(RawKey{5}, MonotonicTime(100h));
  press_at(RavikKey{5}, MonotonicTime(100h));
  EXPECT_EQ(held_count(), 2u);
  // A second press replaces the press time.
  press_at(RawKey{5}, MonotonicTime(101h));
  {
    // The lock is scoped because record_key_state and is_held below take it themselves.
    auto& k = keys_down();
    std::lock_guard lock(k.mu);
    EXPECT_EQ(k.keys.at(RawKey{5}), MonotonicTime(101h));
    EXPECT_EQ(k.keys.at(RavikKey{5}), MonotonicTime(100h));
  }
  record_key_state(RawKey{5}, false);
  EXPECT_FALSE(is_held(RawKey{5}));
  EXPECT_TRUE(is_held(RavikKey{5}));
  record_key_state(RawKey{5}, false);  // releasing an unknown key is harmless
  record_key_state(RavikKey{5}, false);
  EXPECT_EQ(held_count(), 0u);
}

TEST_F(InputServiceTest, ControlKeyMap) {
  // Spelled out a second time on purpose of comparison: position i holds the key of code i + 1, so
  // a reordered or missing entry in the map shows up as a mismatch.
  const std::vector<C> names = {
      C::Alt,       C::Backspace, C::CapsLock,  C::Control,     C::Delete,    C::DownArrow,  C::End,
      C::Escape,    C::F1,        C::F10,       C::F11,         C::F12,       C::F2,         C::F3,
      C::F4,        C::F5,        C::F6,        C::F7,          C::F8,        C::F9,         C::Home,
      C::LeftArrow, C::Meta,      C::Option,    C::PageDown,    C::PageUp,    C::Return,     C::RightArrow,
      C::Shift,     C::Space,     C::Tab,       C::UpArrow,     C::Numpad0,   C::Numpad1,    C::Numpad2,
      C::Numpad3,   C::Numpad4,   C::Numpad5,   C::Numpad6,     C::Numpad7,   C::Numpad8,    C::Numpad9,
      C::Cancel,    C::Clear,     C::Alt,       C::Pause,       C::Kana,      C::Hangul,     C::Junja,
      C::Final,     C::Hanja,     C::Kanji,     C::Convert,     C::Select,    C::Print,      C::Execute,
      C::Snapshot,  C::Insert,    C::Help,      C::Sleep,       C::Separator, C::Scroll,     C::NumLock,
      C::RWin,      C::Apps,      C::Multiply,  C::Add,         C::Subtract,  C::Decimal,    C::Divide,
      C::Equals,    C::NumpadEnter, C::RightShift, C::RightControl, C::RightAlt,
  };
  ASSERT_EQ(names.size(), 75u);
  const auto& map = control_key_map();
  EXPECT_EQ(map.size(), 75u);
  for (uint32_t k = 1; k <= 75; ++k) {
    // Stops the test before at() would throw on a missing code.
    ASSERT_EQ(map.count(k), 1u) << "code " << k;
    EXPECT_EQ(map.at(k), Key::named(names[k - 1])) << "code " << k << " is " << key_text(map.at(k));
  }
  // Covers both sides of the range, 0 and 76, and 9998, the last code below kLayoutKeyBase.
  for (uint32_t k : {0u, 76u, 100u, 9998u}) EXPECT_EQ(map.count(k), 0u) << "code " << k;
}

TEST_F(InputServiceTest, KeyText) {
  struct Row {
    Key key;
    std::string text;
  };
  // Covers plain names, raw numbers, the short escapes, hexadecimal escapes, and UTF-8 output of
  // two, three and four bytes.
  const std::vector<Row> rows = {
      {Key::named(C::Alt), "Alt"},
      {Key::named(C::F11), "F11"},
      {Key::named(C::NumpadEnter), "NumpadEnter"},
      {Key::named(C::RightAlt), "RightAlt"},
      {Key::of_raw(65), "Raw(65)"},
      {Key::of_raw(0), "Raw(0)"},
      {Key::of_raw(65535), "Raw(65535)"},
      {Key::of_layout('a'), "Layout('a')"},
      {Key::of_layout(' '), "Layout(' ')"},
      {Key::of_layout('"'), "Layout('\"')"},
      {Key::of_layout('\''), "Layout('\\'')"},
      {Key::of_layout('\\'), "Layout('\\\\')"},
      {Key::of_layout('\n'), "Layout('\\n')"},
      {Key::of_layout('\r'), "Layout('\\r')"},
      {Key::of_layout('\t'), "Layout('\\t')"},
      {Key::of_layout(0), "Layout('\\0')"},
      {Key::of_layout(1), "Layout('\\u{1}')"},
      {Key::of_layout(0x1B), "Layout('\\u{1b}')"},
      {Key::of_layout(0x7F), "Layout('\\u{7f}')"},
      {Key::of_layout(0x9F), "Layout('\\u{9f}')"},
      {Key::of_layout(0xA0), "Layout('\\u{a0}')"},
      {Key::of_layout(0xAD), "Layout('\\u{ad}')"},
      {Key::of_layout(0x200B), "Layout('\\u{200b}')"},
      {Key::of_layout(0x2028), "Layout('\\u{2028}')"},
      {Key::of_layout(0xFEFF), "Layout('\\u{feff}')"},
      {Key::of_layout(0x301), "Layout('\\u{301}')"},
      {Key::of_layout(0xE000), "Layout('\\u{e000}')"},
      {Key::of_layout(0xFFFF), "Layout('\\u{ffff}')"},
      {Key::of_layout(0xE9), "Layout('\xc3\xa9')"},
      {Key::of_layout(0x20AC), "Layout('\xe2\x82\xac')"},
      {Key::of_layout(0x1F600), "Layout('\xf0\x9f\x98\x80')"},
  };
  for (const auto& row : rows) EXPECT_EQ(key_text(row.key), row.text);
}

TEST_F(InputServiceTest, EmptyMapQueuesNothing) {
  Capture capture;
  fix_key_down_timeout(false);
  fix_key_down_timeout(true);
  EXPECT_EQ(sys::MainQueue::instance().pending(), 0u);
  // Neither pass logs anything by itself; records come from the release items and from the exit
  // function.
  EXPECT_TRUE(capture.lines().empty());
}

// Presses one key at a fixed time and sets the clock to a row's distance from it. A released row
// queues one item and empties the set; the others leave the key held and the queue empty.
TEST_F(InputServiceTest, HoldTimeThreshold) {
  struct Row {
    std::chrono::nanoseconds held;
    bool released;
  };
  const std::vector<Row> rows = {
      {0ms, false},
      {359999ms, false},
      {359999ms + 999us, false},  // whole milliseconds count
      {360000ms, true},
      {360001ms, true},
      {10h, true},
      {-5s, false},  // pressed "later" than now: held 0
      {-10h, false},
  };
  const MonotonicTime pressed(200h);
  const KeysDown key = RavikKey{1};  // Alt
  for (const auto& row : rows) {
    // Rows that expect no release leave the key held, so each row needs a clean start.
    reset();
    press_at(key, pressed);
    // press_at has put the clock back by now, so this sets the time the pass will see.
    g_press_now = pressed + row.held;
    fix_key_down_timeout(false);
    EXPECT_EQ(sys::MainQueue::instance().pending(), row.released ? 1u : 0u) << row.held.count();
    run_main_queue();
    EXPECT_EQ(is_held(key), !row.released) << row.held.count();
    EXPECT_EQ(delivered_key_ups(), row.released ? std::vector<uint16_t>{58} : std::vector<uint16_t>{})
        << row.held.count();
  }
}

TEST_F(InputServiceTest, OnlyStaleKeysAreReleased) {
  const MonotonicTime now(300h);
  g_press_now = now;
  // Ages of 400 s and 360 s reach the limit of 360000 ms, while 10 s does not.
  press_at(RavikKey{1}, now - 400s);   // Alt, stale
  press_at(RavikKey{29}, now - 10s);   // Shift, fresh
  press_at(RavikKey{31}, now - 360s);  // Tab, stale
  fix_key_down_timeout(false);
  EXPECT_EQ(sys::MainQueue::instance().pending(), 2u);
  run_main_queue();
  // The set is ordered by code, so code 1 is released before code 31, whatever the order of the
  // presses.
  EXPECT_EQ(delivered_key_ups(), (std::vector<uint16_t>{58, 48}));
  EXPECT_FALSE(is_held(RavikKey{1}));
  EXPECT_TRUE(is_held(RavikKey{29}));
  EXPECT_FALSE(is_held(RavikKey{31}));
}

TEST_F(InputServiceTest, KeyLeavesTheSetWhenItsReleaseIsQueued) {
  const MonotonicTime now(400h);
  g_press_now = now;
  press_at(RavikKey{29}, now - 1h);
  fix_key_down_timeout(false);
  EXPECT_FALSE(is_held(RavikKey{29}));
  // The key is already forgotten, but its key-up is not posted until the queue runs.
  EXPECT_TRUE(delivered().empty());
  // A second pass before the main queue runs finds nothing to release again.
  fix_key_down_timeout(false);
  fix_key_down_timeout(true);
  // Still the one item from the first pass: even the pass for exit, which ignores age, had no key
  // left to queue.
  EXPECT_EQ(sys::MainQueue::instance().pending(), 1u);
  EXPECT_EQ(run_main_queue(), 1u);
  EXPECT_EQ(delivered_key_ups(), std::vector<uint16_t>{56});
}

TEST_F(InputServiceTest, KeyPressedAgainWhileItsReleaseIsQueuedStaysHeld) {
  const MonotonicTime now(450h);
  g_press_now = now;
  press_at(RavikKey{29}, now - 1h);
  fix_key_down_timeout(false);
  press_at(RavikKey{29}, now);  // pressed again before the release runs
  // Runs the release of the first press; release_key does not touch the set, so the second press
  // stays recorded.
  EXPECT_EQ(run_main_queue(), 1u);
  EXPECT_EQ(delivered_key_ups(), std::vector<uint16_t>{56});
  EXPECT_TRUE(is_held(RavikKey{29}));
  // The new press is released in its own time.
  fix_key_down_timeout(false);
  EXPECT_EQ(sys::MainQueue::instance().pending(), 0u);
  // Puts the second press at exactly 360000 ms, the first age that is due.
  g_press_now = now + 360s;
  fix_key_down_timeout(false);
  EXPECT_FALSE(is_held(RavikKey{29}));
  EXPECT_EQ(run_main_queue(), 1u);
  // One key-up for each of the two presses.
  EXPECT_EQ(delivered_key_ups(), (std::vector<uint16_t>{56, 56}));
}

TEST_F(InputServiceTest, ReleaseOfRavikKeys) {
  struct Row {
    uint64_t code;
    // nullopt: no key-up reaches the event simulator.
    std::optional<uint16_t> keycode;  // delivered key-up
    // nullopt: the code has no key, and then the whole log must stay empty.
    std::optional<std::string> debug;
    // The key is known but has no keycode, so an error is logged besides the debug record.
    bool cannot_map;
  };
  // Groups of rows: control keys, characters counted from 9999, values that end up as '\0', and
  // codes the map lacks. For example, 10096 - 9999 is 97, 'a', whose keycode is 0, which is why an
  // absent keycode needs nullopt and not 0.
  const std::vector<Row> rows = {
      {1, 58, "Fixed Alt timeout", false},
      {45, 58, "Fixed Alt timeout", false},
      {24, 58, "Fixed Option timeout", false},
      {23, 55, "Fixed Meta timeout", false},
      {11, 103, "Fixed F11 timeout", false},
      {9, 122, "Fixed F1 timeout", false},
      {64, 54, "Fixed RWin timeout", false},
      {75, 61, "Fixed RightAlt timeout", false},
      {58, std::nullopt, "Fixed Insert timeout", true},
      {10096, 0, "Fixed Layout('a') timeout", false},
      {9999 + '\'', 39, "Fixed Layout('\\'') timeout", false},
      {9999 + 'z', 6, "Fixed Layout('z') timeout", false},
      {9999 + 0x100000061, 0, "Fixed Layout('a') timeout", false},  // low 32 bits of the character
      {9999, std::nullopt, "Fixed Layout('\\0') timeout", true},
      {9999 + 0xD800, std::nullopt, "Fixed Layout('\\0') timeout", true},
      {9999 + 0xDFFF, std::nullopt, "Fixed Layout('\\0') timeout", true},
      {9999 + 0x110000, std::nullopt, "Fixed Layout('\\0') timeout", true},
      {9999 + 0xE9, std::nullopt, "Fixed Layout('\xc3\xa9') timeout", true},
      // Control codes without a key: nothing posted, nothing logged.
      {0, std::nullopt, std::nullopt, false},
      {76, std::nullopt, std::nullopt, false},
      {9998, std::nullopt, std::nullopt, false},
  };
  for (const auto& row : rows) {
    reset();
    // Several rows expect the same error, so time moves on for a throttled call site to report it
    // again.
    next_window();
    const KeysDown key = RavikKey{row.code};
    record_key_state(key, true);
    Capture capture;
    // The press has just been recorded, so only the pass for exit, which ignores age, releases it.
    fix_key_down_timeout(true);
    EXPECT_EQ(run_main_queue(), 1u) << row.code;
    EXPECT_FALSE(is_held(key)) << row.code;
    EXPECT_EQ(delivered_key_ups(), row.keycode ? std::vector<uint16_t>{*row.keycode} : std::vector<uint16_t>{})
        << row.code;
    std::vector<std::string> debug;
    // Debug records are collected apart from errors, because a key that cannot be mapped produces
    // both.
    for (const auto& l : capture.lines()) {
      if (l.level == Level::Debug) {
        EXPECT_EQ(l.target, "libquendrix::server::input_service");
        debug.push_back(l.message);
      }
    }
    EXPECT_EQ(debug, row.debug ? std::vector<std::string>{*row.debug} : std::vector<std::string>{}) << row.code;
    const auto errors = capture.find("", Level::Error);
    if (row.cannot_map) {
      ASSERT_EQ(errors.size(), 1u) << row.code;
      // Compares the start of the message only, leaving its details open.
      EXPECT_EQ(errors[0].rfind(kCannotMap, 0), 0u) << errors[0];
    } else {
      EXPECT_TRUE(errors.empty()) << row.code;
    }
    if (!row.debug) {
      EXPECT_TRUE(capture.lines().empty()) << row.code;
    }
  }
}

TEST_F(InputServiceTest, RawKeyReleaseIsReportedThrottled) {
  const MonotonicTime now(500h);
  g_press_now = now;
  // Presses an overdue raw key and runs its release, which reaches the throttled error once per
  // call.
  auto release_one = [&](uint32_t code) {
    press_at(RawKey{code}, now - 1h);
    fix_key_down_timeout(false);
    EXPECT_EQ(run_main_queue(), 1u);
    EXPECT_FALSE(is_held(RawKey{code}));
  };
  // Settle whatever the call site counted before.
  release_one(1);

  // The window is moved past the settling call, so 65 is reported at once and starts a new
  // interval.
  next_window();
  Capture capture;
  release_one(65);
  // At 4999 ms the interval is still running, so 66 is counted and not logged.
  g_throttle_now += 4999ms;
  release_one(66);
  EXPECT_EQ(capture.find("", Level::Error), std::vector<std::string>{kNoVirtualInput});
  // At 5000 ms the interval is over: 67 is logged and the record ends in (x2), for 66 and 67.
  g_throttle_now += 1ms;
  release_one(67);
  // One second into the next interval, 68 is held back, which leaves two records in all.
  g_throttle_now += 1s;
  release_one(68);
  EXPECT_EQ(capture.find("", Level::Error),
            (std::vector<std::string>{kNoVirtualInput, std::string(kNoVirtualInput) + " (x2)"}));
  for (const auto& l : capture.lines()) {
    if (l.level == Level::Error) {
      EXPECT_EQ(l.target, "libquendrix::server::input_service");
    }
  }
  // Raw keys return from release_key before its debug record, and with no virtual input nothing is
  // delivered.
  EXPECT_TRUE(capture.find("Fixed").empty());
  EXPECT_TRUE(delivered().empty());
}

TEST_F(InputServiceTest, RawKeyReleaseEvent) {
  // With a virtual input, the simulator is handed a key release of the raw code.
  RecordingVirtualInput input;
  {
    auto& s = event_simulator();
    // Released again before the queue runs, since simulate_raw_key takes the same lock on this
    // thread.
    std::lock_guard lock(s.mu);
    s.virtual_input = &input;
  }
  Capture capture;
  record_key_state(RawKey{0x41}, true);
  fix_key_down_timeout(true);
  run_main_queue();
  // The code is passed through unchanged and `down` is false; no keyboard layout is involved.
  EXPECT_EQ(input.events, std::vector<RawKeyEvent>{(RawKeyEvent{0x41, false})});
  EXPECT_TRUE(capture.find("", Level::Error).empty());
  EXPECT_FALSE(is_held(RawKey{0x41}));
}

TEST_F(InputServiceTest, RawKeyPressWithoutVirtualInputIsSilent) {
  Capture capture;
  simulate_raw_key(RawKeyEvent{0x41, true});
  EXPECT_TRUE(capture.lines().empty());
  // The same code as a key-up is reported, because a key that stays down matters more than a press
  // that got lost.
  simulate_raw_key(RawKeyEvent{0x41, false});
  EXPECT_EQ(capture.find("", Level::Error).size(), 1u);
  EXPECT_TRUE(delivered().empty());
}

TEST_F(InputServiceTest, AtExitReleasesEverythingOnce) {
  // Fresh presses too: at exit, age does not matter.
  const MonotonicTime now(600h);
  g_press_now = now;
  press_at(RavikKey{10096}, now);      // Layout 'a'
  press_at(RavikKey{29}, now - 1s);    // Shift
  press_at(RavikKey{1}, now - 1h);     // Alt
  press_at(RawKey{12}, now);           // no virtual input: reported
  press_at(RavikKey{76}, now);         // no key: dropped
  Capture capture;
  // This thread counts as the main thread, so the function pumps the queue itself and does not
  // wait.
  fix_key_down_timeout_at_exit();
  EXPECT_EQ(held_count(), 0u);
  // In key order: Alt, Shift, then the character.
  EXPECT_EQ(delivered_key_ups(), (std::vector<uint16_t>{58, 56, 0}));
  EXPECT_EQ(capture.find("fix_key_down_timeout_at_exit", Level::Info),
            std::vector<std::string>{"fix_key_down_timeout_at_exit"});
  // From the raw key, which sorts first in the set but delivers no event.
  EXPECT_EQ(capture.find(kNoVirtualInput, Level::Error).size(), 1u);

  // Nothing is left to run, and a second call does nothing at all.
  const size_t lines = capture.lines().size();
  // Zero shows that pumping took the items off the queue, not just that the claims were used up.
  EXPECT_EQ(run_main_queue(), 0u);
  press_at(RavikKey{31}, now);
  fix_key_down_timeout_at_exit();
  EXPECT_EQ(sys::MainQueue::instance().pending(), 0u);
  // The second call returns before it looks at the held set, so the new press stays recorded.
  EXPECT_TRUE(is_held(RavikKey{31}));
  EXPECT_EQ(delivered().size(), 3u);
  EXPECT_EQ(capture.lines().size(), lines);
}

TEST_F(InputServiceTest, AtExitWithNothingHeldStillLogsOnce) {
  Capture capture;
  fix_key_down_timeout_at_exit();
  fix_key_down_timeout_at_exit();
  // The record is written outside the branch for queued releases, so it appears even with nothing
  // to release.
  EXPECT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.find("fix_key_down_timeout_at_exit", Level::Info).size(), 1u);
  EXPECT_EQ(sys::MainQueue::instance().pending(), 0u);
}

TEST_F(InputServiceTest, ConcurrencyAtExitOffMainThreadUnserved) {
  const MonotonicTime now(700h);
  g_press_now = now;
  press_at(RavikKey{1}, now);
  press_at(RavikKey{29}, now);
  Capture capture;
  const auto start = std::chrono::steady_clock::now();
  // This thread blocks in join and does not serve the queue, so the wait inside has to run into
  // its limit of one second.
  std::thread t([] { fix_key_down_timeout_at_exit(); });
  t.join();
  // Compared with a bound far above that limit: it catches a hang, not a slow machine.
  const auto took = std::chrono::steady_clock::now() - start;
  // Released on the calling thread once the wait ran out.
  EXPECT_LT(took, qx_test::scaled(10s));
  EXPECT_EQ(delivered_key_ups(), (std::vector<uint16_t>{58, 56}));
  EXPECT_EQ(held_count(), 0u);
  EXPECT_EQ(capture.find("fix_key_down_timeout_at_exit", Level::Info).size(), 1u);
  // The queued items are still there; when the main thread gets to them, they do nothing.
  EXPECT_GE(sys::MainQueue::instance().pending(), 2u);
  // Both items find their release already claimed, so the count of delivered events stays at 2.
  run_main_queue();
  EXPECT_EQ(delivered().size(), 2u);
}

// Here the main queue is served while another thread runs the exit path, so either side may get to
// a release first.
TEST_F(InputServiceTest, ConcurrencyAtExitOffMainThreadServed) {
  const MonotonicTime now(800h);
  g_press_now = now;
  for (uint64_t code = 1; code <= 20; ++code) press_at(RavikKey{code}, now);
  std::atomic<bool> done{false};
  std::thread t([&] {
    fix_key_down_timeout_at_exit();
    // Set after the exit function has returned, so the loop below keeps serving the queue for as
    // long as that function may wait.
    done = true;
  });
  while (!done) sys::MainQueue::instance().pump_for(1ms);
  t.join();
  // Runs anything the last pump left behind; items already claimed add no event.
  run_main_queue();
  // Exactly 20: a key released by both sides would raise the count, a lost one would lower it.
  EXPECT_EQ(delivered().size(), 20u);
  EXPECT_EQ(held_count(), 0u);
}

TEST_F(InputServiceTest, NoHeldKeyLockDuringInjection) {
  // A tap sees the key-up while the injector posts it: the held set must be
  // free then, or an input path that records keys from there would deadlock.
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<int> held_set_free{0};
  };
  // Static, so the lambda can use it without a capture and still convert to a plain function
  // pointer.
  static Seen seen;
  // Cleared by hand, since a static keeps its counts when the test is repeated in one process.
  seen.calls = 0;
  seen.held_set_free = 0;
  auto callback = [](void*, uint32_t, sys::input::Event* e, void*) -> sys::input::Event* {
    ++seen.calls;
    // Tries the lock from another thread, because try_lock on a std::mutex the calling thread
    // already owns is undefined behaviour.
    auto free = std::async(std::launch::async, [] {
      std::unique_lock lock(keys_down().mu, std::try_to_lock);
      return lock.owns_lock();
    });
    if (free.get()) ++seen.held_set_free;
    // Hands the event on, so that it still shows up as delivered below.
    return e;
  };
  // The mask has one bit per event type, and just the key-up bit is set.
  auto* tap = sys::input::tap_create(uint64_t{1} << sys::input::kKeyUp, callback, nullptr);
  ASSERT_NE(tap, nullptr);
  auto* source = sys::input::tap_create_run_loop_source(tap);
  sys::input::main_run_loop_add_source(source);
  sys::input::tap_enable(tap, true);

  const MonotonicTime now(900h);
  g_press_now = now;
  press_at(RavikKey{1}, now - 1h);
  fix_key_down_timeout(false);
  run_main_queue();
  EXPECT_EQ(seen.calls.load(), 1);
  // Equal to the number of calls, so the held set was free each time the tap ran.
  EXPECT_EQ(seen.held_set_free.load(), 1);
  EXPECT_EQ(delivered_key_ups(), std::vector<uint16_t>{58});

  // Taken off the run loop before it is released, so the loop keeps no reference to a freed
  // source.
  sys::input::main_run_loop_remove_source(source);
  sys::input::tap_release(tap);
  sys::input::run_loop_source_release(source);
}

TEST_F(InputServiceTest, ConcurrencyPressesWhileReleasing) {
  // Presses from other threads while the main thread releases: no lost updates,
  // no deadlock, and every stale key is released once.
  const MonotonicTime now(1000h);
  g_press_now = now;
  // An hour old, so all 30 are due in the single pass below.
  for (uint64_t code = 1; code <= 30; ++code) press_at(RavikKey{code}, now - 1h);
  std::atomic<bool> stop{false};
  std::thread presser([&] {
    // Uses raw keys, which cannot collide with the RavikKeys being released. The test clock stands
    // still, so these presses are always 0 ms old and never become due.
    for (uint32_t i = 0; !stop; ++i) {
      record_key_state(RawKey{i % 50}, true);
      record_key_state(RawKey{i % 50}, false);
    }
  });
  fix_key_down_timeout(false);
  run_main_queue();
  stop = true;
  // Joined before the checks, and before `stop`, which the thread uses by reference, goes out of
  // scope.
  presser.join();
  EXPECT_EQ(delivered().size(), 30u);
  for (uint64_t code = 1; code <= 30; ++code) EXPECT_FALSE(is_held(RavikKey{code})) << code;
}

}  // namespace
}  // namespace libquendrix::server::input_service
