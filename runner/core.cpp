/*
 * Keeps the current set of core entry points in one process-wide object and forwards each call
 * through a member pointer, so the presence check and the log line live in one place.
 */
#include "runner/core.h"

#include "libs/sys/system_log.h"

namespace runner {

Core& Core::instance() {
  static Core c;
  return c;
}

void Core::load(const std::string& path) { use(sys::core::load_core_library(path)); }

void Core::use(sys::core::CoreEntryPoints entries) {
  std::lock_guard lock(mu_);
  entries_ = entries;
  reported_ = false;
}

void Core::call(sys::core::EntryPoint sys::core::CoreEntryPoints::*which) {
  sys::core::EntryPoint entry = nullptr;
  {
    // The pointer is copied under the lock, so load or use can replace the set while a call is
    // being prepared.
    std::lock_guard lock(mu_);
    entry = entries_.*which;
    if (!entry) {
      if (!reported_) sys::system_log("[Quendrix] core library unavailable");
      reported_ = true;
      return;
    }
  }
  // Called without the lock: the core may call back into the runner.
  entry();
}

void Core::quendrix_core_main() { call(&sys::core::CoreEntryPoints::quendrix_core_main); }

void Core::handle_applicationShouldOpenUntitledFile() {
  call(&sys::core::CoreEntryPoints::handle_applicationShouldOpenUntitledFile);
}

}  // namespace runner
