#include "libs/vcodec/hwcodec_check.h"

#include "libs/sys/run_program.h"

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/log.h"
#include "libs/vcodec/hwcodec.h"

extern char** environ;

namespace vcodec::common::hwcodec {

namespace {

constexpr const char* kTarget = "vcodec::common::hwcodec";
constexpr int kQueries = 30;

struct Settings {
  std::mutex mu;
  std::optional<std::filesystem::path> program;
  std::chrono::milliseconds step{1000};
  std::chrono::milliseconds pause{30};
};
Settings& settings() {
  static Settings s;
  return s;
}

std::atomic<bool> g_started{false};

std::optional<std::filesystem::path> own_executable() {
  {
    std::lock_guard lock(settings().mu);
    if (settings().program) return settings().program;
  }
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace

void start_check_process() {
  if (pvk_common::config::Config::get_option("enable-hwcodec") == "N") return;
  if (config_set_by_ipc()) return;
  if (g_started.exchange(true)) return;
  std::thread(check_process).detach();
}

void check_process() {
  const auto program = own_executable();
  if (!program || !program->has_filename()) return;
  std::chrono::milliseconds step, pause;
  {
    std::lock_guard lock(settings().mu);
    step = settings().step;
    pause = settings().pause;
  }
  std::string path = program->string();
  std::string arg = "--check-hwcodec-config";
  char* argv[] = {path.data(), arg.data(), nullptr};
  pid_t child = -1;
  if (::posix_spawn(&child, path.c_str(), nullptr, nullptr, argv, environ) != 0) return;
  std::optional<int> status;
  for (int i = 0; i < kQueries && !status; ++i) {
    std::this_thread::sleep_for(step);
    int st = 0;
    if (::waitpid(child, &st, WNOHANG) == child) status = st;  // query errors are ignored
  }
  if (!status && ::kill(child, SIGKILL) != 0)
    QX_DEBUG(kTarget, "{}, {}:{}:{}:{}", pvk_common::Error::from_errno(errno).message(), kTarget, __FILE__, __LINE__, 0);
  std::this_thread::sleep_for(pause);
  if (status) {
    QX_INFO(kTarget, "Check hwcodec config, exit with: {}", sys::wait_status_text(*status));
    return;
  }
  int st = 0;
  const pid_t r = ::waitpid(child, &st, WNOHANG);
  if (r < 0) {
    QX_ERROR(kTarget, "Check hwcodec config, error attempting to wait: {}", ::strerror(errno));
  } else if (r == child) {
    QX_INFO(kTarget, "Check hwcodec config, exit with: {}", sys::wait_status_text(st));
  } else {
    QX_INFO(kTarget, "Check hwcodec config, status not ready yet, let's really wait");
    const pid_t w = ::waitpid(child, &st, 0);
    if (w == child)
      QX_INFO(kTarget, "Check hwcodec config, wait result: Ok({})", sys::wait_status_text(st));
    else
      QX_INFO(kTarget, "Check hwcodec config, wait result: Err({})", ::strerror(errno));
  }
}

namespace testing {
void set_check_program(std::filesystem::path program) {
  std::lock_guard lock(settings().mu);
  settings().program = std::move(program);
}
void set_check_timings(std::chrono::milliseconds step, std::chrono::milliseconds pause) {
  std::lock_guard lock(settings().mu);
  settings().step = step;
  settings().pause = pause;
}
void reset_check_guard() { g_started = false; }
}  // namespace testing

}  // namespace vcodec::common::hwcodec
