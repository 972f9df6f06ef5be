/*
 * Ends the process, starts other programs and asks the application to terminate. Each operation
 * first looks in one process-wide slot for a replacement and runs that if set; otherwise exit and
 * start do the real work, and terminate does nothing.
 */
#include "src/common/app_control.h"

#include <cstdlib>
#include <memory>

#include "libs/pvk_common/log/log.h"
#include "libs/sys/run_program.h"

namespace libquendrix::common {

// Built on the first call, with all three functions unset.
sys::Replaceable<AppControlEnv>& app_control_env() {
  static sys::Replaceable<AppControlEnv> slot(std::make_shared<AppControlEnv>());
  return slot;
}

void exit_process(int status) {
  if (const auto env = app_control_env().get(); env->exit) return env->exit(status);
  // std::_Exit runs no destructors or atexit handlers, so the log must be flushed before it.
  pvk_common::log::flush();
  std::_Exit(status);
}

bool spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  if (const auto env = app_control_env().get(); env->spawn) return env->spawn(program, args);
  // Never looked up through the search path: this may run as root.
  if (program.empty() || program.front() != '/') {
    QX_ERROR("app_control", "not starting {}: not an absolute path", program);
    return false;
  }
  if (auto s = sys::spawn_in_new_group(program, args); !s) {
    QX_ERROR("app_control", "cannot start {}: {}", program, s.error());
    return false;
  }
  return true;
}

void terminate_app() {
  if (const auto env = app_control_env().get(); env->terminate) return env->terminate();
}

}  // namespace libquendrix::common
