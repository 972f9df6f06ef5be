/*
 * Exercises both simulations through their public calls: value printing, channel calls and their
 * replies, local mouse monitors, and the link from a registrar to the window that shows its
 * controller. The messenger and controller tests build their own objects, while the monitor test
 * works on the process-wide ws::Simulator and so resets it before and after. Replies are read
 * straight after invoke, because handlers run on the calling thread.
 */
#include "libs/sys/sim/ui_toolkit.h"

#include <gtest/gtest.h>

#include "libs/sys/sim/window_system.h"

namespace sys::ui {
namespace {

TEST(UiValue, ShowsEveryKindReadably) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(), "nil"},
      {Value(true), "true"},
      {Value(-3), "-3"},
      {Value(800.0), "800.0"},
      {Value(0.5), "0.5"},
      {Value("a"), "\"a\""},
      {Value(Value::List{1, Value()}), "[1, nil]"},
      {Value(Value::Map{{"dx", 1}, {"dy", -2}}), "{\"dx\": 1, \"dy\": -2}"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(v.to_string(), text);
  // An integer and a floating-point number of the same magnitude differ.
  EXPECT_FALSE(Value(1) == Value(1.0));
}

TEST(UiMessenger, CallsWithoutHandlerAreNotImplementedAndHandlersAnswerOnce) {
  auto m = std::make_shared<Messenger>();
  auto r = m->invoke("c", "x");
  ASSERT_TRUE(r->reply().has_value());
  EXPECT_EQ(r->reply()->kind, Reply::Kind::NotImplemented);

  MethodChannel channel("c", m);
  channel.set_method_call_handler([](const MethodCall& call, ResultCallback result) {
    // The first answer is the one kept: reply() still holds 7 after the second, and only answers()
    // goes on to 2.
    result(Reply::success(call.arguments));
    result(Reply::success(Value("second")));
  });
  auto echoed = m->invoke("c", "x", Value(7));
  EXPECT_EQ(echoed->reply()->value, Value(7));
  EXPECT_EQ(echoed->answers(), 2);

  channel.invoke_method("onMouseDelta", Value::Map{{"dx", 1}});
  ASSERT_EQ(m->sent().size(), 1u);
  EXPECT_EQ(m->sent()[0].channel, "c");
}

TEST(UiWindowSystem, MonitorsSeeOnlyTheirTypesAndADroppedEventStopsThere) {
  auto& s = ws::Simulator::instance();
  s.reset();
  int first = 0, second = 0;
  ws::add_local_monitor(ws::event_mask_of(ws::kMouseMoved), [&](const ws::MouseEvent&) -> std::optional<ws::MouseEvent> {
    ++first;
    return std::nullopt;
  });
  ws::add_local_monitor(ws::event_mask_of(ws::kMouseMoved) | ws::event_mask_of(ws::kLeftMouseDragged),
                        [&](const ws::MouseEvent& e) -> std::optional<ws::MouseEvent> {
                          ++second;
                          return e;
                        });
  // The first monitor drops the move, so the second does not see it although its mask matches. The
  // left drag reaches only the second, and the right drag matches neither mask and passes through.
  EXPECT_FALSE(s.deliver({ws::kMouseMoved, 1, 1}).has_value());
  EXPECT_TRUE(s.deliver({ws::kLeftMouseDragged, 1, 1}).has_value());
  EXPECT_TRUE(s.deliver({ws::kRightMouseDragged, 1, 1}).has_value());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  s.fail_monitor_creation(true);
  EXPECT_EQ(ws::add_local_monitor(1, [](const ws::MouseEvent& e) { return std::optional(e); }), 0u);
  // The monitors capture first and second by reference, so they must be gone before those locals
  // leave scope.
  s.reset();
}

TEST(UiViewController, RegistrarsFollowTheViewAndItsWindow) {
  auto window = std::make_shared<ws::Window>();
  auto vc = std::make_shared<ViewController>();
  auto r = vc->registrar("K");
  EXPECT_EQ(r, vc->registrar("K"));
  EXPECT_EQ(r->view_window(), nullptr);
  // The registrar obtained earlier follows this change, since it holds the controller and no
  // window of its own.
  window->set_content_view_controller(vc);
  EXPECT_EQ(r->view_window(), window);
  vc->set_has_view(false);
  EXPECT_EQ(r->view_window(), nullptr);
}

}  // namespace
}  // namespace sys::ui
