/*
 * Untitled-file requests are answered with true even before launch, but reach the core only after
 * applicationDidFinishLaunching sets the flag.
 */
#include "runner/app_delegate.h"

#include "libs/sys/sim/window_system.h"
#include "runner/core.h"

namespace runner {

bool AppDelegate::applicationShouldOpenUntitledFile() {
  if (launched) Core::instance().handle_applicationShouldOpenUntitledFile();
  return true;
}

void AppDelegate::applicationDidFinishLaunching() {
  launched = true;
  sys::ws::activate_ignoring_other_apps(true);
}

}  // namespace runner
