#include "src/common/app_control.h"

#include <cstdlib>
#include <mutex>

#include "libs/pvk_common/log/log.h"
#include "libs/sys/run_program.h"

namespace libquendrix::common {

namespace {
std::mutex& hooks_mu() {
  static std::mutex m;
  return m;
}
testing::AppControlHooks& hooks() {
  static testing::AppControlHooks h;
  return h;
}
testing::AppControlHooks current_hooks() {
  std::lock_guard lock(hooks_mu());
  return hooks();
}
}  // namespace

void exit_process(int status) {
  if (auto h = current_hooks(); h.exit) return h.exit(status);
  pvk_common::log::flush();
  std::_Exit(status);
}

bool spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  if (auto h = current_hooks(); h.spawn) return h.spawn(program, args);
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
  if (auto h = current_hooks(); h.terminate) return h.terminate();
}

namespace testing {
void set_app_control_hooks(AppControlHooks h) {
  std::lock_guard lock(hooks_mu());
  hooks() = std::move(h);
}
}  // namespace testing

}  // namespace libquendrix::common
