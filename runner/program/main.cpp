// The application program: starts the runner on the window system, loads the
// main window, finishes launching, and serves the main queue until the
// application is asked to quit (terminate, or SIGTERM/SIGINT). Exits 0.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "libs/sys/sim/core_library.h"
#include "libs/sys/sim/main_queue.h"
#include "libs/sys/sim/window_system.h"
#include "runner/app_delegate.h"
#include "runner/core.h"
#include "runner/main_flutter_window.h"

namespace {
volatile sig_atomic_t g_quit = 0;
void on_quit_signal(int) { g_quit = 1; }
}  // namespace

int main() {
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  auto& queue = sys::MainQueue::instance();
  queue.bind_main_thread();

  // The headless window system has one screen.
  auto screen = std::make_shared<sys::ws::Screen>();
  screen->frame = {0, 0, 1440, 900};
  screen->visible_frame = {0, 0, 1440, 875};
  sys::ws::Simulator::instance().set_screens({screen});

  // The core library lies next to the program.
  runner::Core::instance().load(sys::core::next_to_program(sys::core::kCoreLibraryFileName));

  runner::AppDelegate delegate;
  auto window = std::make_shared<runner::MainFlutterWindow>(screen, sys::ws::Rect{100, 100, 1024, 700});
  window->awake_from_nib();
  window->make_key_and_order_front();
  (void)delegate.applicationShouldOpenUntitledFile();
  delegate.applicationDidFinishLaunching();

  while (!g_quit && !sys::ws::Simulator::instance().terminate_requested())
    queue.pump_for(std::chrono::milliseconds(50));
  return 0;
}
