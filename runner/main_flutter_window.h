// The main window: hands control to the core library when it is loaded, hosts
// the interface's view controller, registers the plugins and the host method
// channel, and records the work-area size of windows entering full screen.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/sys/sim/ui_toolkit.h"
#include "libs/sys/sim/window_system.h"

namespace runner {

// Plugins of the main view controller, in registration order.
inline constexpr std::array<const char*, 16> kMainWindowPlugins = {
    "DesktopDropPlugin",        "FlutterMultiWindowPlugin", "DeviceInfoPlusMacosPlugin", "FileSelectorPlugin",
    "FlutterCustomCursorPlugin", "FPPPackageInfoPlusPlugin", "PathProviderPlugin",       "ScreenRetrieverPlugin",
    "SqflitePlugin",            "TextureRgbaRendererPlugin", "UniLinksDesktopPlugin",    "UrlLauncherPlugin",
    "FVPVideoPlayerPlugin",     "WakelockPlusMacosPlugin",  "WindowManagerPlugin",       "WindowSizePlugin"};

// Plugins of each sub-window's view controller, in registration order.
inline constexpr std::array<const char*, 11> kSubWindowPlugins = {
    "DesktopDropPlugin",        "DeviceInfoPlusMacosPlugin", "FlutterCustomCursorPlugin", "FPPPackageInfoPlusPlugin",
    "PathProviderPlugin",       "SqflitePlugin",             "UniLinksDesktopPlugin",     "UrlLauncherPlugin",
    "WakelockPlusMacosPlugin",  "WindowSizePlugin",          "TextureRgbaRendererPlugin"};

// The registrar key of the host method channel.
inline constexpr const char* kHostRegistrarKey = "QuendrixPlugin";

// Sizes per window, the windows held weakly and compared by identity: an entry
// vanishes with its window.
class WorkAreaSizes {
 public:
  void set(const std::shared_ptr<sys::ws::Window>& window, sys::ws::Size size);
  std::optional<sys::ws::Size> get(const sys::ws::Window* window);
  // Entries whose windows are alive.
  size_t size();
  void clear();

 private:
  void purge();
  std::vector<std::pair<std::weak_ptr<sys::ws::Window>, sys::ws::Size>> entries_;
};

class MainFlutterWindow : public sys::ws::Window {
 public:
  using sys::ws::Window::Window;

  // Loads the window: the core library first, then the interface (see .cpp).
  void awake_from_nib() override;
  // orderWindow:relativeTo: — through the inherited ordering, then the window
  // manager plugin's hiddenWindowAtLaunch.
  void order_window(sys::ws::OrderingMode mode, int relative_to) override;

  // Installs the host method channel on `registrar`'s messenger.
  void setMethodHandler(const std::shared_ptr<sys::ui::Registrar>& registrar);
  // Aqua when `themeName` is exactly "light", dark Aqua otherwise.
  static void setWindowInterfaceMode(sys::ws::Window& window, const std::string& themeName);
  bool enableNativeRelativeMouseMode(std::shared_ptr<sys::ui::MethodChannel> channel);
  void disableNativeRelativeMouseMode();

  // The work-area sizes recorded when windows entered full screen; created on
  // first use and kept for the process's life, like the observer that fills it.
  static WorkAreaSizes& fullscreenWorkAreaSizes();
  // Drops the observer and the sizes, as in a new process (tests).
  static void reset_process_state();
};

// The window manager plugin's window extension, called on every ordering.
void hidden_window_at_launch(sys::ws::Window& window);

}  // namespace runner
