/*
 * Starts a program, by default this one, as a child with a command-line flag and watches it from a
 * detached thread. start_check_process decides whether a check may run, counts it and launches the
 * thread; check_process then polls the child, sends SIGKILL if it outlasts the queries, and
 * collects its exit status for the log. The status is collected once at most, since a reaped
 * process id may belong to another process later. The atomics are shared between callers and the
 * thread: one guards the single start, the others count threads.
 */
#include "libs/vcodec/hwcodec_check.h"

#include "libs/sys/process.h"
#include "libs/sys/run_program.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <atomic>
#include <thread>

#include "libs/pvk_common/base/blocking.h"
#include "libs/pvk_common/base/os_error.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/call_site.h"
#include "libs/pvk_common/log/log.h"
#include "libs/vcodec/hwcodec.h"
#include "libs/sys/thread_name.h"

namespace vcodec::common::hwcodec {

namespace {

constexpr const char* kTarget = "vcodec::common::hwcodec";
constexpr int kQueries = 30;

std::atomic<bool> g_started{false};
std::atomic<int> g_threads{0};
std::atomic<int> g_running{0};

std::optional<std::filesystem::path> own_executable(const HwcodecCheckEnv& env) {
  if (env.program) return env.program;
  auto path = sys::current_executable();
  if (!path) return std::nullopt;
  return std::filesystem::path(*path);
}

// 0 when SIGKILL was sent, else the errno.
int send_kill(const HwcodecCheckEnv& env, pid_t child) {
  if (env.kill_error != 0) return env.kill_error;
  return ::kill(child, SIGKILL) == 0 ? 0 : errno;
}

// A failure that is allowed: logged at debug level with the error's debug form
// and the site of the call that failed.
void allow_err(int err, const char* file, int line, unsigned column) {
  if (err != 0) QX_DEBUG(kTarget, "{}, {}:{}:{}:{}", pvk_common::os_debug(err), kTarget, file, line, column);
}

}  // namespace

void start_check_process() {
  if (pvk_common::config::Config::get_option("enable-hwcodec") == "N") return;
  if (config_set_by_ipc()) return;
  // exchange hands the old value to each caller, so just one of several threads goes on. It stands
  // last because a start declined by the option or the record must not use up the guard.
  if (g_started.exchange(true)) return;
  g_threads.fetch_add(1);
  g_running.fetch_add(1);
  std::thread([] {
    sys::set_current_thread_name("hwcodec-check");
    check_process();
    g_running.fetch_sub(1);
  }).detach();
}

void check_process() {
  pvk_common::assert_blocking_allowed("check_process");
  const auto env = hwcodec_check_env().get();
  const auto program = own_executable(*env);
  if (!program || !program->has_filename()) return;
  const std::chrono::milliseconds step = env->step, pause = env->pause;
  const auto started = sys::start_program(program->string(), {"--check-hwcodec-config"});
  if (!started) return;
  const pid_t child = *started;
  std::optional<int> status;
  // The sleep comes first: with a step of 100 ms, a child that ends after 250 ms is seen at the
  // third query, at about 300 ms.
  for (int i = 0; i < kQueries && !status; ++i) {
    std::this_thread::sleep_for(step);
    int st = 0;
    if (::waitpid(child, &st, WNOHANG) == child) status = st;  // query errors are ignored
  }
  if (!status)
    allow_err(send_kill(*env, child), pvk_common::log::relative_source(__FILE__), __LINE__, pvk_common::log::call_column());
  // Gives a killed child time to end, so that the non-blocking wait below can collect it.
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
    // Blocks without limit, for instance when the signal could not be sent; only this thread is
    // held up.
    const pid_t w = ::waitpid(child, &st, 0);
    if (w == child)
      QX_INFO(kTarget, "Check hwcodec config, wait result: Ok({})", sys::wait_status_text(st));
    else
      QX_INFO(kTarget, "Check hwcodec config, wait result: Err({})", ::strerror(errno));
  }
}

sys::Replaceable<HwcodecCheckEnv>& hwcodec_check_env() {
  static sys::Replaceable<HwcodecCheckEnv> slot(std::make_shared<HwcodecCheckEnv>());
  return slot;
}

void reset_check_guard() { g_started = false; }
int checks_started() { return g_threads.load(); }
int checks_running() { return g_running.load(); }

}  // namespace vcodec::common::hwcodec
