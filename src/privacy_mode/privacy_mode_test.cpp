#include "src/privacy_mode/privacy_mode.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "libs/pvk_common/config/options.h"
#include "src/privacy_mode/test_fixture.h"

namespace libquendrix::privacy_mode {
namespace {

using test_support::display;

class Ownership : public test_support::SimulatedMac {
 protected:
  void SetUp() override {
    SimulatedMac::SetUp();
    displays().add_display(display(1, "UUID-A"));
  }
  static bool on() { return native::current_session() != 0; }
};

// Every operation's answer for each owner and caller, over the real native side.
TEST_F(Ownership, MatrixWithTheFourMessages) {
  MacosPrivacyMode pm(kMacosImplKey);
  // Id 0 while nobody owns it: success without turning anything on.
  EXPECT_TRUE(*pm.enable_for(0));
  EXPECT_FALSE(on());
  EXPECT_FALSE(*pm.check_enable(7));  // owner 0: false, no error

  EXPECT_TRUE(*pm.enable_for(5));
  EXPECT_TRUE(on());
  EXPECT_TRUE(displays().is_dark(1));
  EXPECT_EQ(pm.owner_conn_id(), 5);
  sys::sim::clear_calls();
  EXPECT_TRUE(*pm.enable_for(5));  // the owner again: nothing changes
  EXPECT_TRUE(calls().empty());

  struct Refusal {
    int32_t id;
    bool enable;  // enable_for / check_enable, else disable_for / check_disable
    std::string message;
  };
  for (const auto& r : std::vector<Refusal>{{7, true, "Privacy occupied by another one."},
                                            {0, true, "Privacy occupied by another one."},
                                            {7, false, "Failed to turn off privacy mode that belongs to someone else."}}) {
    SCOPED_TRACE(r.id);
    if (r.enable) {
      if (r.id != 0) {
        EXPECT_EQ(pm.enable_for(r.id).error().message(), r.message);
      }
      EXPECT_EQ(pm.check_enable(r.id).error().message(), r.message);
    } else {
      EXPECT_EQ(pm.disable_for(r.id, 1).error().message(), r.message);
      EXPECT_EQ(pm.check_disable(r.id).error().message(), r.message);
    }
    EXPECT_EQ(pm.owner_conn_id(), 5);
    EXPECT_TRUE(on());
  }
  EXPECT_TRUE(*pm.check_enable(5));
  EXPECT_TRUE(pm.check_disable(0).ok());

  // Id 0 turns it off whoever owns it.
  EXPECT_TRUE(pm.disable_for(0, 1).ok());
  EXPECT_FALSE(on());
  EXPECT_EQ(pm.owner_conn_id(), 0);
  // Anyone may turn it off while nobody owns it.
  EXPECT_TRUE(pm.disable_for(7, 1).ok());
}

TEST_F(Ownership, FailuresOfTheNativeSide) {
  MacosPrivacyMode pm(kMacosImplKey);
  input().fail_tap_creation(true);
  EXPECT_EQ(pm.enable_for(5).error().message(), "Failed to turn on privacy mode");
  EXPECT_EQ(pm.owner_conn_id(), 0);
  input().fail_tap_creation(false);

  ASSERT_TRUE(*pm.enable_for(5));
  displays().modify(1, [](auto& d) { d.set_error = 1003; });
  EXPECT_EQ(pm.disable_for(5, 1).error().message(), "Failed to turn off privacy mode");
  EXPECT_EQ(pm.owner_conn_id(), 5);  // kept; the native side is off all the same
  EXPECT_FALSE(on());
  // The owner asking again finds privacy mode off and turns it on anew.
  displays().modify(1, [](auto& d) { d.set_error = 0; });
  EXPECT_TRUE(*pm.enable_for(5));
  EXPECT_TRUE(on());
  EXPECT_TRUE(displays().is_dark(1));
}

TEST_F(Ownership, DeferredShutdownClearsTheOwner) {
  MacosPrivacyMode pm(kMacosImplKey);
  ASSERT_TRUE(*pm.enable_for(5));
  displays().add_display(display(3, ""));
  displays().fire(3, sys::display::kAddFlag);
  queue().pump();
  EXPECT_FALSE(on());
  EXPECT_EQ(pm.owner_conn_id(), 0);
  EXPECT_FALSE(*pm.check_enable(7));
  // Another connection may take it now.
  displays().remove_display(3);
  EXPECT_TRUE(*pm.enable_for(7));
  EXPECT_EQ(pm.owner_conn_id(), 7);
}

TEST_F(Ownership, DestroyingAndResettingTurnPrivacyModeOff) {
  {
    MacosPrivacyMode pm(kMacosImplKey);
    ASSERT_TRUE(*pm.enable_for(5));
    pm.reset();
    EXPECT_FALSE(on());
    EXPECT_EQ(pm.owner_conn_id(), 0);
    ASSERT_TRUE(*pm.enable_for(6));
  }
  EXPECT_FALSE(on());
  EXPECT_FALSE(displays().is_dark(1));
}

TEST_F(Ownership, ConstantAnswersAndKeys) {
  MacosPrivacyMode pm(kMacosImplKey);
  EXPECT_FALSE(pm.query_flag());
  EXPECT_TRUE(pm.prepare().ok());
  EXPECT_EQ(pm.impl_key(), "privacy_mode_impl_macos");
  EXPECT_EQ(default_impl_key(), "privacy_mode_impl_macos");
  auto& reg = impl_registry();
  std::lock_guard lock(reg.mu);
  ASSERT_EQ(reg.constructors.size(), 1u);
  EXPECT_EQ(reg.constructors.begin()->first, "privacy_mode_impl_macos");
}

std::unique_ptr<PrivacyMode> other_impl(std::string_view key) { return std::make_unique<MacosPrivacyMode>(key); }

TEST_F(Ownership, SharedInstanceAndSwitch) {
  // Whatever the option says, the shared object is the macOS one.
  pvk_common::ui_interface::reset_option_snapshot();
  {
    auto lock = lock_instance();
    ASSERT_TRUE(current_instance().object);
    EXPECT_EQ(current_instance().object->impl_key(), "privacy_mode_impl_macos");
    ASSERT_TRUE(*current_instance().object->enable_for(5));
  }
  // The same key and an unknown key keep the object, and privacy mode stays on.
  switch_impl("privacy_mode_impl_macos");
  switch_impl("privacy_mode_impl_other");
  {
    auto lock = lock_instance();
    EXPECT_EQ(current_instance().object->owner_conn_id(), 5);
  }
  EXPECT_TRUE(on());

  // A registered different key replaces the object; the old one turns privacy mode off.
  {
    std::lock_guard lock(impl_registry().mu);
    impl_registry().constructors.emplace("privacy_mode_impl_test", &other_impl);
  }
  switch_impl("privacy_mode_impl_test");
  EXPECT_FALSE(on());
  {
    auto lock = lock_instance();
    EXPECT_EQ(current_instance().object->impl_key(), "privacy_mode_impl_test");
    EXPECT_EQ(current_instance().object->owner_conn_id(), 0);
    ASSERT_TRUE(*current_instance().object->enable_for(8));
  }
  // The close request's form: id 0 turns it off whoever owns it.
  auto result = turn_off_privacy(0, 1);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok());
  EXPECT_FALSE(on());
}

// Connections on worker threads take, release and switch the shared instance
// while the main thread serves the queue and takes it too, and displays change
// meanwhile: nothing may deadlock, and at the end one turn-off leaves nothing on.
TEST_F(Ownership, SharedInstanceFromWorkersAndMainConcurrency) {
  displays().add_display(display(2, "UUID-B"));
  {
    std::lock_guard lock(impl_registry().mu);
    impl_registry().constructors.try_emplace("privacy_mode_impl_test", &other_impl);
  }
  auto work = [](int w) {
    for (int i = 0; i < 100; ++i) {
      switch (i % 5) {
        case 0: (void)enable_privacy(w); break;
        case 1: (void)turn_off_privacy(w, 1); break;
        case 2: switch_impl(i % 10 == 2 ? "privacy_mode_impl_test" : "privacy_mode_impl_macos"); break;
        case 3: {
          auto lock = lock_instance();
          if (current_instance().object) (void)current_instance().object->check_enable(w);
          break;
        }
        default: (void)turn_off_privacy(0, 1);
      }
    }
  };
  auto on_main = [](int round) {
    if (round % 3 == 0) (void)enable_privacy(9);
    if (round % 3 == 1) (void)turn_off_privacy(9, 1);
  };
  ASSERT_TRUE(run_with_workers(3, work, on_main,
                               {sys::display::kSetModeFlag, sys::display::kRemoveFlag, sys::display::kAddFlag}))
      << "deadlock: workers did not finish";
  auto off = turn_off_privacy(0, 1);
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->ok());
  EXPECT_FALSE(on());
  {
    auto lock = lock_instance();
    EXPECT_EQ(current_instance().object->owner_conn_id(), 0);
  }
  switch_impl("privacy_mode_impl_macos");
}

// Turning on through the shared instance from another thread runs on the main
// thread; the caller holds no lock meanwhile, so the main thread may take the
// instance first.
TEST_F(Ownership, EnablingFromAnotherThreadHoldsNoLockWhileWaiting) {
  auto enabling = std::async(std::launch::async, [] { return enable_privacy(4); });
  const auto limit = std::chrono::steady_clock::now() + qx_test::scaled(std::chrono::seconds(30));
  while (queue().pending() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_EQ(queue().pending(), 1u);
  {
    std::unique_lock lock(current_instance().mu, std::try_to_lock);
    ASSERT_TRUE(lock.owns_lock());
    EXPECT_EQ(current_instance().object->owner_conn_id(), 0);
  }
  queue().pump();
  ASSERT_EQ(enabling.wait_for(qx_test::scaled(std::chrono::seconds(30))), std::future_status::ready);
  auto result = enabling.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok());
  EXPECT_TRUE(on());
  // A second connection is refused without the main thread being asked.
  auto refused = std::async(std::launch::async, [] { return turn_off_privacy(6, 1); });
  ASSERT_EQ(refused.wait_for(qx_test::scaled(std::chrono::seconds(30))), std::future_status::ready);
  auto refusal = refused.get();
  ASSERT_TRUE(refusal.has_value());
  ASSERT_FALSE(refusal->ok());
  EXPECT_EQ(refusal->error().message(), "Failed to turn off privacy mode that belongs to someone else.");
  // The owner's turn-off from another thread does not wait for the main thread.
  auto off = std::async(std::launch::async, [] { return turn_off_privacy(4, 1); });
  ASSERT_EQ(off.wait_for(qx_test::scaled(std::chrono::seconds(30))), std::future_status::ready);
  EXPECT_TRUE(off.get()->ok());
  EXPECT_FALSE(on());
}

}  // namespace
}  // namespace libquendrix::privacy_mode
