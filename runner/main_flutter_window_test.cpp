/*
 * Tests the loading of the main window, the core library's entry points, the full-screen size
 * table and the application delegate. The order of the load is checked against one shared call
 * log, and the core's part through counters that its entry points raise. Full-screen notices wait
 * on the main queue, so the tests run the queue before they read the table. The table, the
 * observer and the core's entry points belong to the process and not to a window, which is why
 * several tests load two windows or compare counts.
 */
#include <gtest/gtest.h>

#include <thread>

#include "libs/sys/sim/core_library.h"
#include "runner/app_delegate.h"
#include "runner/test_runner_fixture.h"

namespace runner_test {
namespace {

using sys::ui::Value;
using sys::ws::Simulator;

// Written out here instead of taken from the runner's own list, so that a changed name or order
// there makes the tests fail.
const std::vector<std::string> kSixteen = {
    "DesktopDropPlugin",  "FlutterMultiWindowPlugin", "DeviceInfoPlusMacosPlugin", "FileSelectorPlugin",
    "FlutterCustomCursorPlugin", "FPPPackageInfoPlusPlugin", "PathProviderPlugin", "ScreenRetrieverPlugin",
    "SqflitePlugin",      "TextureRgbaRendererPlugin", "UniLinksDesktopPlugin", "UrlLauncherPlugin",
    "FVPVideoPlayerPlugin", "WakelockPlusMacosPlugin", "WindowManagerPlugin", "WindowSizePlugin"};

// Not simply the longer list with entries left out: TextureRgbaRendererPlugin comes last here.
const std::vector<std::string> kEleven = {
    "DesktopDropPlugin", "DeviceInfoPlusMacosPlugin", "FlutterCustomCursorPlugin", "FPPPackageInfoPlusPlugin",
    "PathProviderPlugin", "SqflitePlugin", "UniLinksDesktopPlugin", "UrlLauncherPlugin",
    "WakelockPlusMacosPlugin", "WindowSizePlugin", "TextureRgbaRendererPlugin"};

using MainWindowLoad = RunnerTest;

TEST_F(MainWindowLoad, RegistersTheSixteenPluginsInOrderUnderTheirClassNames) {
  auto w = load_main_window();
  auto vc = w->content_view_controller();
  ASSERT_NE(vc, nullptr);
  EXPECT_EQ(vc->registered_plugins(), kSixteen);
  // The controller must point back to this window, since the channel finds the window to act on
  // through the view.
  EXPECT_EQ(vc->window(), w);
  EXPECT_TRUE(vc->messenger()->has_handler("org.quendrix.quendrix/host"));
}

TEST_F(MainWindowLoad, RunsTheCoreFirstThenControllerFramePluginsAndTheInheritedLoadLast) {
  auto w = load_main_window();
  const auto calls = sys::sim::calls();
  // The whole log is compared, so an extra call fails as well as a missing or misplaced one: four
  // steps, sixteen registrations and the inherited load make 21 entries.
  std::vector<std::string> expected = {"core_main", "window setContentViewController", "window setFrame:display:1",
                                       "set handler org.quendrix.quendrix/host"};
  for (const auto& p : kSixteen) expected.push_back("register " + p);
  expected.push_back("window awakeFromNib");
  EXPECT_EQ(calls, expected);
  // The controller would have resized the window: the frame from the interface file is kept.
  EXPECT_EQ(w->frame(), kInitialFrame);
  EXPECT_TRUE(sys::ui::Simulator::instance().has_window_created_callback());
}

TEST_F(MainWindowLoad, CoreMainRunsOncePerLoadAndTheObserverIsCreatedOncePerProcess) {
  load_main_window();
  EXPECT_EQ(g_core_main_calls, 1);
  EXPECT_EQ(Simulator::instance().observer_count(), 1u);
  // The second load enters the core again but must reuse the observer; with two observers each
  // full-screen entry would be handled twice.
  load_main_window();
  EXPECT_EQ(g_core_main_calls, 2);
  EXPECT_EQ(Simulator::instance().observer_count(), 1u);
}

TEST_F(MainWindowLoad, WithoutCoreLibraryLogsOnceAndStillLoads) {
  // An empty set leaves both entry points null and clears the reported flag, so the first load
  // logs the line and the second stays silent.
  runner::Core::instance().use({});
  sys::SystemLogCapture log;
  auto first = load_main_window();
  auto second = load_main_window();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[Quendrix] core library unavailable"});
  for (const auto& w : {first, second}) {
    EXPECT_EQ(w->content_view_controller()->registered_plugins(), kSixteen);
    EXPECT_EQ(w->calls().back(), "awakeFromNib");
  }
}

TEST_F(MainWindowLoad, LoadsTheCoreLibraryFromAPath) {
  using StubCount = int (*)();
  // The library keeps its own count of calls, read through an exported function, because the
  // counters in this program are not raised by it.
  auto main_calls = reinterpret_cast<StubCount>(sys::core::find_symbol(QX_STUB_CORE, "stub_core_main_calls"));
  ASSERT_NE(main_calls, nullptr);
  // Only the difference is checked, so calls made earlier in the same process do not matter.
  const int before = main_calls();
  runner::Core::instance().load(QX_STUB_CORE);
  // The capture starts before the window loads, so a skipped entry point would show up as a line.
  sys::SystemLogCapture log;
  load_main_window();
  EXPECT_EQ(main_calls() - before, 1);
  EXPECT_TRUE(log.lines().empty());
}

struct LibraryCase {
  const char* name;
  std::string path;
  bool has_main;
  bool has_untitled;
};

// Presence is decided for each symbol, not for the library as a whole: the library that exports
// only the main entry still gives that one. A file that cannot be opened gives two null entries
// and no error.
TEST(CoreLibrary, EntryPointsArePresentOnlyWhenTheLibraryExportsThem) {
  const std::vector<LibraryCase> cases = {
      {"both", QX_STUB_CORE, true, true},
      {"main only", QX_STUB_CORE_MAIN_ONLY, true, false},
      {"no such file", "/nonexistent/liblibquendrix.so", false, false},
      {"empty path", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = sys::core::load_core_library(c.path);
    EXPECT_EQ(e.quendrix_core_main != nullptr, c.has_main);
    EXPECT_EQ(e.handle_applicationShouldOpenUntitledFile != nullptr, c.has_untitled);
  }
}

TEST_F(MainWindowLoad, MissingUntitledEntryIsSkippedWithTheLineOnce) {
  // Loading also clears the reported flag, so the first skipped call is certain to be logged
  // whatever ran before.
  runner::Core::instance().load(QX_STUB_CORE_MAIN_ONLY);
  sys::SystemLogCapture log;
  runner::AppDelegate d;
  d.applicationDidFinishLaunching();
  // The answer stays true although the core is never reached; the missing entry shows only in the
  // log.
  EXPECT_TRUE(d.applicationShouldOpenUntitledFile());
  EXPECT_TRUE(d.applicationShouldOpenUntitledFile());
  EXPECT_EQ(log.count("[Quendrix] core library unavailable"), 1u);
}

TEST_F(MainWindowLoad, SubWindowGetsTheHostChannelAndElevenPluginsInOrder) {
  load_main_window();
  auto sub = sys::ui::Simulator::instance().create_sub_window();
  // This comparison ties the written list to the sub-window, so the check of the absent names
  // below, made on the list alone, holds for the window too.
  EXPECT_EQ(sub->registered_plugins(), kEleven);
  for (const char* absent : {"FlutterMultiWindowPlugin", "FileSelectorPlugin", "ScreenRetrieverPlugin",
                             "FVPVideoPlayerPlugin", "WindowManagerPlugin"})
    EXPECT_EQ(std::count(kEleven.begin(), kEleven.end(), absent), 0);
  // Its channel acts on the sub-window, not on the main window.
  auto reply = sub->messenger()->invoke("org.quendrix.quendrix/host", "setWindowTheme",
                                        Value::Map{{"themeName", "dark"}});
  EXPECT_EQ(value_of(reply), Value());
  EXPECT_EQ(sub->window()->appearance(), "NSAppearanceNameDarkAqua");
  // The main window has the same handler on its own channel, so its untouched appearance shows
  // that the view's window was chosen.
  EXPECT_EQ(main_window_->appearance(), "");
  // The core is not entered again for a sub-window.
  EXPECT_EQ(g_core_main_calls, 1);
}

TEST_F(MainWindowLoad, FullScreenEntryRecordsTheVisibleFrameAndReplacesItOnAnotherScreen) {
  auto w = load_main_window();
  // The reference stays valid throughout, as the table lives as long as the process.
  auto& sizes = runner::MainFlutterWindow::fullscreenWorkAreaSizes();
  EXPECT_FALSE(sizes.get(w.get()).has_value());

  Simulator::instance().post_will_enter_full_screen(w);
  // Delivered on the main queue, not at once.
  EXPECT_FALSE(sizes.get(w.get()).has_value());
  sys::MainQueue::instance().run_until_idle();
  ASSERT_TRUE(sizes.get(w.get()).has_value());
  EXPECT_EQ(*sizes.get(w.get()), (sys::ws::Size{800, 600}));

  w->set_screen(make_screen(2560, 1440, 2560, 1415));
  Simulator::instance().post_will_enter_full_screen(w);
  sys::MainQueue::instance().run_until_idle();
  EXPECT_EQ(*sizes.get(w.get()), (sys::ws::Size{2560, 1415}));
  // The second entry replaced the first instead of being added beside it.
  EXPECT_EQ(sizes.size(), 1u);
}

TEST_F(MainWindowLoad, FullScreenOfAWindowWithoutScreenOrOfNoWindowIsIgnored) {
  load_main_window();
  // Two separate guards are covered: a window that has no screen, and a notice that carries no
  // window at all.
  auto off_screen = std::make_shared<sys::ws::Window>(nullptr);
  Simulator::instance().post_will_enter_full_screen(off_screen);
  Simulator::instance().post_will_enter_full_screen(nullptr);
  sys::MainQueue::instance().run_until_idle();
  EXPECT_EQ(runner::MainFlutterWindow::fullscreenWorkAreaSizes().size(), 0u);
}

TEST_F(MainWindowLoad, EntriesVanishWithTheirWindows) {
  load_main_window();
  auto other = std::make_shared<sys::ws::Window>(main_screen_);
  Simulator::instance().post_will_enter_full_screen(other);
  sys::MainQueue::instance().run_until_idle();
  auto& sizes = runner::MainFlutterWindow::fullscreenWorkAreaSizes();
  EXPECT_EQ(sizes.size(), 1u);
  // This was the last owner. The table holds windows weakly, so asking for the size afterwards
  // drops the entry.
  other.reset();
  EXPECT_EQ(sizes.size(), 0u);
}

TEST_F(MainWindowLoad, EveryOrderingPassesThroughHiddenWindowAtLaunch) {
  auto w = load_main_window();
  // Ordering to the front is expected to go through the overridden order_window, so the hook must
  // follow here just as after a direct call.
  w->make_key_and_order_front();
  w->order_window(sys::ws::OrderingMode::Out, 0);
  auto calls = w->calls();
  ASSERT_GE(calls.size(), 4u);
  // Only the last four calls are compared, because loading the window has already recorded others
  // before them.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
            (std::vector<std::string>{"orderWindow:1 relativeTo:0", "hiddenWindowAtLaunch",
                                      "orderWindow:0 relativeTo:0", "hiddenWindowAtLaunch"}));
  EXPECT_FALSE(w->visible());
}

using AppDelegateTest = RunnerTest;

TEST_F(AppDelegateTest, UntitledFileReachesTheCoreOnlyAfterLaunch) {
  runner::AppDelegate d;
  EXPECT_FALSE(d.launched);
  EXPECT_TRUE(d.applicationShouldOpenUntitledFile());
  // The request was answered with true, so only this counter shows that the core was not called
  // before launch.
  EXPECT_EQ(g_core_untitled_calls, 0);
  d.applicationDidFinishLaunching();
  EXPECT_TRUE(d.launched);
  EXPECT_EQ(Simulator::instance().app_calls(), std::vector<std::string>{"activateIgnoringOtherApps:1"});
  EXPECT_TRUE(d.applicationShouldOpenUntitledFile());
  EXPECT_EQ(g_core_untitled_calls, 1);
}

TEST_F(AppDelegateTest, ClosingTheLastWindowLeavesTheApplicationRunning) {
  runner::AppDelegate d;
  load_main_window();
  d.applicationDidFinishLaunching();
  main_window_->order_window(sys::ws::OrderingMode::Out, 0);
  // Hiding the window and then dropping it stands for closing the last one; neither step may lead
  // to a request to quit.
  main_window_.reset();
  EXPECT_FALSE(d.applicationShouldTerminateAfterLastWindowClosed());
  EXPECT_FALSE(Simulator::instance().terminate_requested());
}

}  // namespace
}  // namespace runner_test
