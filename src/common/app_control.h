// Ending and relaunching the application: the process exit, the detached start
// of another program, and the application's own terminate. Tests replace all
// three with recorders.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "libs/sys/replaceable.h"

namespace libquendrix::common {

// Ends the process with `status` after flushing the log.
void exit_process(int status);
// Starts `program` (an absolute path, never searched for) with `args` through
// the program runner, in a process group of its own with its standard streams
// on the null device, and does not wait for it; false when it could not be
// started.
bool spawn_detached(const std::string& program, const std::vector<std::string>& args);
// Asks the application to terminate. A process without an application object
// (every process on this platform) returns at once.
void terminate_app();

// The three operations; an unset one is the real one. Tests replace them
// through app_control_env().
struct AppControlEnv {
  std::function<void(int)> exit;
  std::function<bool(const std::string&, const std::vector<std::string>&)> spawn;
  std::function<void()> terminate;
};
sys::Replaceable<AppControlEnv>& app_control_env();

}  // namespace libquendrix::common
