// The runner's access to the product's core library.
//
// The library is weakly linked: each entry point may be missing. Every entry
// point is checked for presence before it is called; when one is missing the
// call is skipped and "[Quendrix] core library unavailable" is written to the
// system log, once per process.
#pragma once

#include <mutex>
#include <string>

#include "libs/sys/sim/core_library.h"

namespace runner {

class Core {
 public:
  static Core& instance();

  // Loads the library at `path` (absent when it cannot be opened). Starts
  // afresh: the unavailability line may be logged again.
  void load(const std::string& path);
  // Uses the given entry points instead (tests). Starts afresh like load.
  void use(sys::core::CoreEntryPoints entries);

  void quendrix_core_main();
  void handle_applicationShouldOpenUntitledFile();

 private:
  void call(sys::core::EntryPoint sys::core::CoreEntryPoints::*which);
  std::mutex mu_;
  sys::core::CoreEntryPoints entries_;
  bool reported_ = false;
};

}  // namespace runner
