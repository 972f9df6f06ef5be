/*
 * Drives the host channel from the interface's side: each test invokes a method by name, then
 * compares the reply with the effects the window-system simulator recorded. Replies and effects
 * are checked together, since several methods give the same answer whether or not they did
 * anything. Full-screen notices and microphone answers pass through the main queue, so those tests
 * must run the queue before they look at the outcome.
 */
#include <gtest/gtest.h>

#include <thread>

#include "runner/test_runner_fixture.h"

namespace runner_test {
namespace {

using sys::ui::Reply;
using sys::ui::Value;
using sys::ws::Simulator;

// The screen is set before the window loads, so every test starts with one screen and an installed
// channel.
class HostChannel : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    Simulator::instance().set_screens({main_screen_});
    load_main_window();
  }
};

TEST_F(HostChannel, SetWindowThemeComparesTheNameExactly) {
  struct Case {
    const char* name;
    Value args;
    const char* appearance;
  };
  // The cases separate a missing or mistyped name, which falls back to light, from a string that
  // is not exactly "light", which gives dark.
  const std::vector<Case> cases = {
      {"light", Value::Map{{"themeName", "light"}}, "NSAppearanceNameAqua"},
      {"capitalised", Value::Map{{"themeName", "Light"}}, "NSAppearanceNameDarkAqua"},
      {"dark", Value::Map{{"themeName", "dark"}}, "NSAppearanceNameDarkAqua"},
      {"empty name", Value::Map{{"themeName", ""}}, "NSAppearanceNameDarkAqua"},
      {"empty map", Value::Map{}, "NSAppearanceNameAqua"},
      {"name not a string", Value::Map{{"themeName", 1}}, "NSAppearanceNameAqua"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker shows that the call itself set the appearance; otherwise a call that did nothing
    // could pass on the value left by the case before it.
    main_window_->set_appearance("unset");
    EXPECT_EQ(value_of(call("setWindowTheme", c.args)), Value());
    EXPECT_EQ(main_window_->appearance(), c.appearance);
  }
}

TEST_F(HostChannel, SetWindowThemeWithoutViewAnswersNilWithoutEffect) {
  main_window_->content_view_controller()->set_has_view(false);
  EXPECT_EQ(value_of(call("setWindowTheme", Value::Map{{"themeName", "dark"}})), Value());
  // The reply is the same as after a successful change, so only the untouched appearance shows
  // that nothing happened.
  EXPECT_EQ(main_window_->appearance(), "");
}

TEST_F(HostChannel, BumpMouseMovesByTheGivenIntegers) {
  struct Case {
    const char* name;
    Value args;
    sys::ws::Point to;
  };
  // Each case starts from the event location (100, 200), so the list 2, -7 must end at (102, 193).
  // Missing or non-integer parts count as zero, and the cursor is still moved, to the place where
  // it was.
  const std::vector<Case> cases = {
      {"list of one", Value::List{5}, {105, 200}},
      {"list of two", Value::List{2, -7}, {102, 193}},
      {"map with dy only", Value::Map{{"dy", 3}}, {100, 203}},
      {"map with both", Value::Map{{"dx", 4}, {"dy", 6}}, {104, 206}},
      {"no arguments", Value(), {100, 200}},
      {"not integers", Value::Map{{"dx", 1.5}, {"dy", "3"}}, {100, 200}},
      {"list of non-integers", Value::List{true, Value()}, {100, 200}},
      {"other arguments", Value("5"), {100, 200}},
      {"empty list", Value::List{}, {100, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorded moves and associations would otherwise add up over the cases and break the
    // checks for exactly one of each.
    Simulator::instance().reset();
    Simulator::instance().set_event_location(sys::ws::Point{100, 200});
    EXPECT_EQ(value_of(call("bumpMouse", c.args)), Value(true));
    const auto moves = Simulator::instance().cursor_moves();
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].display, 0u);
    EXPECT_EQ(moves[0].point, c.to);
    const auto assoc = Simulator::instance().associations();
    ASSERT_EQ(assoc.size(), 1u);
    EXPECT_TRUE(assoc[0].connected);
  }
}

TEST_F(HostChannel, BumpMouseWithoutEventUsesTheMouseLocationFlippedByTheFirstScreen) {
  Simulator::instance().set_event_location(std::nullopt);
  // Two screens of different height show which one is used for the flip: the first gives 900 - 100
  // + 2 = 802, the second would give 1080 - 100 + 2 = 982.
  Simulator::instance().set_screens({make_screen(1440, 900, 1440, 875), make_screen(1920, 1080, 1920, 1080)});
  Simulator::instance().set_mouse_location({30, 100});
  EXPECT_EQ(value_of(call("bumpMouse", Value::List{1, 2})), Value(true));
  const auto moves = Simulator::instance().cursor_moves();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].point, (sys::ws::Point{31, 802}));
}

TEST_F(HostChannel, BumpMouseWithoutEventAndWithoutScreenAnswersFalse) {
  Simulator::instance().set_event_location(std::nullopt);
  Simulator::instance().set_screens({});
  EXPECT_EQ(value_of(call("bumpMouse", Value::List{1, 1})), Value(false));
  EXPECT_TRUE(Simulator::instance().cursor_moves().empty());
  // The failure is found before any call that changes the cursor, so the association is left alone
  // too.
  EXPECT_TRUE(Simulator::instance().associations().empty());
}

TEST_F(HostChannel, BumpMouseInRelativeModeLeavesMouseAndCursorDissociated) {
  // Enabling the mode makes the one dissociation that the count below expects; a bump that
  // associated again would make it two.
  ASSERT_EQ(value_of(call("enableNativeRelativeMouseMode")), Value(true));
  EXPECT_FALSE(Simulator::instance().mouse_associated());
  EXPECT_EQ(value_of(call("bumpMouse", Value::List{5})), Value(true));
  EXPECT_EQ(Simulator::instance().cursor_moves().size(), 1u);
  EXPECT_EQ(Simulator::instance().associations().size(), 1u);  // only the dissociation
  EXPECT_FALSE(Simulator::instance().mouse_associated());
}

TEST_F(HostChannel, WorkAreaSizeIsNilUntilFullScreenThenTheLatestScreens) {
  // Nothing has been recorded yet; knowing the window's screen is not enough for an answer.
  EXPECT_EQ(value_of(call("getMacOSWorkAreaSize")), Value());
  Simulator::instance().post_will_enter_full_screen(main_window_);
  // The notice is delivered through the main queue, so the size is missing until the queue has
  // run.
  sys::MainQueue::instance().run_until_idle();
  EXPECT_EQ(value_of(call("getMacOSWorkAreaSize")), Value(Value::List{800.0, 600.0}));

  // A second entry on another screen must replace the first size. The height is 1055, not 1080,
  // because the visible frame is recorded and not the whole one.
  main_window_->set_screen(make_screen(1920, 1080, 1920, 1055));
  Simulator::instance().post_will_enter_full_screen(main_window_);
  sys::MainQueue::instance().run_until_idle();
  EXPECT_EQ(value_of(call("getMacOSWorkAreaSize")), Value(Value::List{1920.0, 1055.0}));

  // Off the main thread: nil.
  std::shared_ptr<sys::ui::PendingReply> off_main;
  // Joining before the reply is read makes sure the handler has finished on the other thread.
  std::thread([&] { off_main = call("getMacOSWorkAreaSize"); }).join();
  EXPECT_EQ(value_of(off_main), Value());

  // Without view: nil.
  main_window_->content_view_controller()->set_has_view(false);
  EXPECT_EQ(value_of(call("getMacOSWorkAreaSize")), Value());
}

TEST_F(HostChannel, CanRecordAudioMapsTheAuthorisation) {
  using A = sys::ws::AudioAuthorization;
  // Denied and restricted share -1, so the interface cannot tell them apart.
  const std::vector<std::pair<A, int64_t>> cases = {
      {A::NotDetermined, 0}, {A::Authorized, 1}, {A::Denied, -1}, {A::Restricted, -1}};
  for (const auto& [status, answer] : cases) {
    Simulator::instance().set_audio_authorization(status);
    EXPECT_EQ(value_of(call("canRecordAudio")), Value(answer)) << static_cast<int>(status);
  }
}

TEST_F(HostChannel, RequestRecordAudioAnswersLaterOnTheMainQueue) {
  // Both answers go through the same steps, and the single pending request in the second round
  // shows that the first was used up.
  for (bool granted : {true, false}) {
    SCOPED_TRACE(granted);
    auto reply = call("requestRecordAudio");
    EXPECT_FALSE(reply->reply().has_value());
    EXPECT_EQ(Simulator::instance().pending_audio_requests(), 1u);
    Simulator::instance().complete_audio_requests(granted);
    // The completion arrived on another thread and only queued the answer.
    EXPECT_FALSE(reply->reply().has_value());
    // Exactly one queued task carries the answer; the count of answers below rules out a second
    // reply.
    EXPECT_EQ(sys::MainQueue::instance().pump(), 1u);
    EXPECT_EQ(value_of(reply), Value(granted));
    EXPECT_EQ(reply->answers(), 1);
  }
}

TEST_F(HostChannel, TerminateAsksTheApplicationWithTheMainWindowAsSender) {
  EXPECT_EQ(value_of(call("terminate")), Value());
  EXPECT_EQ(Simulator::instance().app_calls(), std::vector<std::string>{"terminate:"});
  // The sender is compared by address, so another window or null would fail here.
  EXPECT_EQ(Simulator::instance().terminate_sender(), main_window_.get());
  EXPECT_TRUE(Simulator::instance().terminate_requested());
}

TEST_F(HostChannel, UnknownNamesAreNotImplemented) {
  // Near misses of real names: wrong case, a trailing space, and a name that the runner sends but
  // does not accept.
  for (const char* name : {"Terminate", "bumpmouse", "GetMacOSWorkAreaSize", "onMouseDelta", "", "terminate "}) {
    SCOPED_TRACE(name);
    auto r = call(name)->reply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, Reply::Kind::NotImplemented);
  }
  EXPECT_TRUE(Simulator::instance().app_calls().empty());
}

TEST_F(HostChannel, RelativeModeSendsDeltasOnThisChannelAndDisableAnswersTrue) {
  EXPECT_EQ(value_of(call("enableNativeRelativeMouseMode")), Value(true));
  // The deltas arrive as integers: 2.5 is sent as 2 and -1.0 as -1.
  Simulator::instance().deliver({sys::ws::kMouseMoved, 2.5, -1.0});
  const auto sent = main_messenger()->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].channel, "org.quendrix.quendrix/host");
  EXPECT_EQ(sent[0].method, "onMouseDelta");
  EXPECT_EQ(sent[0].arguments, Value(Value::Map{{"dx", 2}, {"dy", -1}}));
  EXPECT_EQ(value_of(call("disableNativeRelativeMouseMode")), Value(true));
  EXPECT_TRUE(Simulator::instance().mouse_associated());
  // Off: disabling again answers true and calls nothing.
  const size_t before = Simulator::instance().associations().size();
  EXPECT_EQ(value_of(call("disableNativeRelativeMouseMode")), Value(true));
  // An unchanged count shows that the second disable made no association call, which its reply of
  // true cannot show.
  EXPECT_EQ(Simulator::instance().associations().size(), before);
}

}  // namespace
}  // namespace runner_test
