/*
 * Loads the main window and keeps the process-wide table of full-screen work areas. Loading runs
 * the core first, then sets up the observer, the view controller, the host channel and the
 * plugins, and ends with the inherited load. The observer fills the table whenever a window is
 * about to enter full screen, and the host channel reads it later. Sub-windows get their channel
 * and plugins through a callback set during the load.
 */
#include "runner/main_flutter_window.h"

#include <algorithm>

#include "runner/core.h"
#include "runner/host_channel.h"
#include "runner/relative_mouse.h"

namespace runner {

// --- WorkAreaSizes ---

void WorkAreaSizes::purge() {
  std::erase_if(entries_, [](const auto& e) { return e.first.expired(); });
}

// A window has at most one entry, so entering full screen again on another screen replaces the old
// size.
void WorkAreaSizes::set(const std::shared_ptr<sys::ws::Window>& window, sys::ws::Size size) {
  purge();
  for (auto& e : entries_)
    if (e.first.lock() == window) {
      e.second = size;
      return;
    }
  entries_.emplace_back(window, size);
}

// Purging first matters for a null argument: an expired entry locks to null and would compare
// equal to it.
std::optional<sys::ws::Size> WorkAreaSizes::get(const sys::ws::Window* window) {
  purge();
  for (const auto& e : entries_)
    if (e.first.lock().get() == window) return e.second;
  return std::nullopt;
}

size_t WorkAreaSizes::size() {
  purge();
  return entries_.size();
}

void WorkAreaSizes::clear() { entries_.clear(); }

// --- Process-wide values ---

namespace {
struct ProcessState {
  WorkAreaSizes sizes;
  std::optional<uint64_t> fullscreen_observer;
};

ProcessState& process() {
  static ProcessState p;
  return p;
}

void create_fullscreen_observer() {
  auto& p = process();
  // The main window can load more than once in a process; without this check each load would add
  // another observer.
  if (p.fullscreen_observer) return;
  p.fullscreen_observer =
      sys::ws::add_will_enter_full_screen_observer([](const std::shared_ptr<sys::ws::Window>& window) {
        if (!window) return;
        const auto screen = window->screen();
        // A window that is on no screen has no work area, so an earlier size of that window stays
        // as it is.
        if (!screen) return;
        // Taken before the window goes full screen: the area without menu bar and Dock.
        process().sizes.set(window, screen->visible_frame.size());
      });
}
}  // namespace

WorkAreaSizes& MainFlutterWindow::fullscreenWorkAreaSizes() { return process().sizes; }

void MainFlutterWindow::reset_process_state() {
  auto& p = process();
  // The observer goes before its id is forgotten; afterwards it could no longer be removed, and
  // the next load would add a second one.
  if (p.fullscreen_observer) sys::ws::remove_observer(*p.fullscreen_observer);
  p.fullscreen_observer.reset();
  p.sizes.clear();
}

// --- MainFlutterWindow ---

void MainFlutterWindow::awake_from_nib() {
  Core::instance().quendrix_core_main();
  create_fullscreen_observer();

  auto controller = std::make_shared<sys::ui::ViewController>();
  // The controller's view would resize the window: the frame is kept.
  const sys::ws::Rect kept = frame();
  set_content_view_controller(controller);
  set_frame(kept, true);

  setMethodHandler(controller->registrar(kHostRegistrarKey));
  for (const char* plugin : kMainWindowPlugins) controller->register_plugin(plugin);

  // Held weakly so that the callback does not keep the main window alive. Once that window is
  // gone, new sub-windows still get their plugins but no host channel.
  std::weak_ptr<MainFlutterWindow> weak = std::static_pointer_cast<MainFlutterWindow>(shared_from_this());
  sys::ui::set_on_window_created_callback([weak](const std::shared_ptr<sys::ui::ViewController>& sub) {
    if (auto self = weak.lock()) self->setMethodHandler(sub->registrar(kHostRegistrarKey));
    for (const char* plugin : kSubWindowPlugins) sub->register_plugin(plugin);
  });

  sys::ws::Window::awake_from_nib();
}

void MainFlutterWindow::order_window(sys::ws::OrderingMode mode, int relative_to) {
  sys::ws::Window::order_window(mode, relative_to);
  hidden_window_at_launch(*this);
}

void MainFlutterWindow::setMethodHandler(const std::shared_ptr<sys::ui::Registrar>& registrar) {
  // The main window is passed even for a sub-window's registrar, so quitting and the relative
  // mouse mode stay tied to the main window.
  install_host_channel(std::static_pointer_cast<MainFlutterWindow>(shared_from_this()), registrar);
}

void MainFlutterWindow::setWindowInterfaceMode(sys::ws::Window& window, const std::string& themeName) {
  window.set_appearance(themeName == "light" ? sys::ws::kAppearanceAqua : sys::ws::kAppearanceDarkAqua);
}

bool MainFlutterWindow::enableNativeRelativeMouseMode(std::shared_ptr<sys::ui::MethodChannel> channel) {
  // The qualifier is needed: without it the name would find this member, which would then call
  // itself without end.
  return runner::enableNativeRelativeMouseMode(std::move(channel));
}

void MainFlutterWindow::disableNativeRelativeMouseMode() { runner::disableNativeRelativeMouseMode(); }

void hidden_window_at_launch(sys::ws::Window& window) { window.record("hiddenWindowAtLaunch"); }

}  // namespace runner
