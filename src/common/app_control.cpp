#include "src/common/app_control.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "libs/pvk_common/log/log.h"

extern char** environ;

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
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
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
