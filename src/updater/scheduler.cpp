/*
 * Runs the automatic update as an endless loop of rounds, each ending in an outcome that decides
 * the log line and the sleep before the next. A round checks for active sessions, takes a lock
 * shared between processes, clears old temporary directories, fetches the verified update
 * description, downloads the image into a private directory and installs it. Clock, sleep, network
 * and installation are reached through SchedulerEnv, so they can be replaced. A marker file left
 * by a failed update delays the first round after a start.
 */
#include "src/updater/scheduler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "libs/pvk_common/base/blocking.h"
#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/log.h"
#include "libs/sys/run_program.h"
#include "libs/sys/unique_fd.h"
#include "src/common/software_update.h"
#include "src/platform/macos/layout.h"
#include "src/platform/macos/verified_dmg.h"
#include "src/updater/active_sessions.h"
#include "src/updater/artifact_url.h"
#include "src/updater/download.h"

namespace libquendrix::updater {

namespace {

using pvk_common::Error;
using pvk_common::Result;
using pvk_common::Status;
using platform::macos::layout;

constexpr const char* kTarget = "libquendrix::updater";
constexpr auto kRetryInterval = std::chrono::seconds(1800);
constexpr int64_t kStaleAgeSeconds = 1800;
// These three prefixes decide what sweep_stale_directories may touch. A directory created under a
// name that matches none of them would stay behind if its process died.
constexpr const char* kUpdatePrefix = ".quendrixupdate-root-";
constexpr const char* kDownloadPrefix = ".quendrixdownload-";
constexpr const char* kMountPrefix = ".quendrixmount-";

RoundResult failed(std::string message) { return {Outcome::Failed, std::move(message)}; }
RoundResult failed(const Error& e) { return {Outcome::Failed, e.message()}; }

// The update lock, held while alive.
class UpdateLock {
 public:
  // The checks run on the open descriptor and not on the path, so what is checked is what gets
  // locked. O_NOFOLLOW refuses a symbolic link as the last path component, and O_CLOEXEC keeps
  // programs started during the round from inheriting the descriptor and with it the lock.
  Status take(const std::string& path) {
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd_) return Error::from_errno(errno);
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return Error::from_errno(errno);
    if (st.st_uid != 0 || !S_ISREG(st.st_mode)) return Error("[root-update] update lock is not a root-owned regular file");
    // The mode given to open applies only to a new file and is reduced by the umask, so the mode
    // is set here for an existing file too.
    while (::fchmod(fd_.get(), 0600) != 0) {
      if (errno != EINTR) return Error::from_errno(errno);
    }
    // Doesn't wait: if another process holds the lock, the round fails at once and is tried again
    // after the sleep for failures. The lock goes with the descriptor, so the file itself can stay
    // on disk.
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return Error("[root-update] another update is already running");
      return Error::from_errno(errno);
    }
    return pvk_common::ok();
  }

 private:
  sys::UniqueFd fd_;
};

// A failure is only logged, since the result of the round is already settled by then; a directory
// that no longer exists is not an error for remove_all.
void remove_download_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) QX_WARN(kTarget, "[root-update] Failed to remove temp dir {}: {}", dir, Error::from_errno(ec.value()));
}

// mktemp picks an unused name and creates the directory in one step. The template spells out the
// same text as kDownloadPrefix, so the two must change together or the sweep would miss these
// directories.
Result<std::string> make_download_dir() {
  const auto& l = layout();
  auto made = sys::run_program(l.tools.mktemp, {"-d", l.temp_dir + "/.quendrixdownload-XXXXXX"});
  if (!made) return std::move(made).error();
  if (!made->success())
    return Error("[root-update] Failed to create private download directory: " +
                 pvk_common::lossy_trimmed(made->err));
  if (!pvk_common::is_valid_utf8(made->out))
    return Error("[root-update] mktemp output error: " + pvk_common::utf8_error_text(made->out));
  // mktemp ends its output with a newline, which must not become part of the path.
  std::string dir(pvk_common::trim_ascii_space(made->out));
  if (dir.empty()) return Error("[root-update] mktemp returned an empty download directory");
  return dir;
}

std::chrono::system_clock::time_point mtime_of(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The round after the lock is taken.
RoundResult locked_round(const SchedulerEnv& env) {
  if (pvk_common::config::Config::get_option("allow-auto-update") != "Y") return {Outcome::Disabled, {}};
  if (pvk_common::config::app_name() != "Quendrix") return {Outcome::CustomClient, {}};
  sweep_stale_directories(env);
  if (auto st = env.check_software_update(); !st)
    return failed("[root-update] Failed to check for software update: " + st.error().message());
  const std::string url = env.software_update_url();
  if (url.empty()) return {Outcome::NoUpdate, {}};
  auto update = env.fetch_verified_update(url);
  if (!update) return failed(update.error());
  QX_INFO(kTarget, "[root-update] New version: {}, downloading from {}", update->version, update->url);
  if (!is_allowed_artifact_url(update->url)) return failed("[root-update] URL failed allowlist check: " + update->url);
  auto dir = make_download_dir();
  if (!dir) return failed(dir.error());
  // Exactly 0700 is also the mode the sweep demands, so a directory left by a round that was
  // killed can be recognized later.
  if (::chmod(dir->c_str(), 0700) != 0) return failed(Error::from_errno(errno));
  const std::string target = *dir + "/" + update->file_name;
  if (auto st = env.download(update->url, target, update->size, update->sha256); !st) {
    remove_download_dir(*dir);
    return failed(st.error());
  }
  QX_INFO(kTarget, "[root-update] Downloaded and verified at {}", target);
  // A download can take long enough for someone to connect after the check in run_round, so
  // sessions are checked again before anything is installed.
  if (!env.has_no_active_sessions()) {
    remove_download_dir(*dir);
    return failed("[root-update] Active session started during download, deferring update.");
  }
  // The result is held until the directory is gone: the image lies inside it and must exist until
  // install returns, and the removal is due on success and failure alike.
  const Status installed = env.install(target, update->version);
  remove_download_dir(*dir);
  if (!installed) return failed(installed.error());
  return {Outcome::HandedOver, {}};
}

}  // namespace

// Ten minutes for an active session, half an hour after a failure or a handover, and a day for the
// outcomes that waiting briefly won't change: disabled, custom client and no update.
std::chrono::seconds sleep_after(Outcome outcome) {
  switch (outcome) {
    case Outcome::ActiveSession: return std::chrono::seconds(600);
    case Outcome::Failed:
    case Outcome::HandedOver: return std::chrono::seconds(1800);
    default: return std::chrono::seconds(86400);
  }
}

// Sleeps the whole duration even when signals interrupt it. The fraction becomes nanoseconds, so
// 1.25 s is passed as 1 s and 250,000,000 ns; zero and negative durations return at once.
void sleep_fully(Seconds duration) {
  pvk_common::assert_blocking_allowed("sleep_fully");
  if (duration <= Seconds(0)) return;
  const double whole = std::floor(duration.count());
  struct timespec want {
    static_cast<time_t>(whole), static_cast<long>((duration.count() - whole) * 1e9)
  };
  struct timespec left {};
  while (::nanosleep(&want, &left) != 0) {
    if (errno != EINTR) std::abort();  // a violated invariant: the arguments are valid
    // nanosleep stores the unslept time in left, so the next call continues from there and does
    // not start over.
    want = left;
  }
}

// Binds each hook to the real function. The install hook builds an environment of its own with the
// same session check, so the installer can ask again while it works.
SchedulerEnv SchedulerEnv::production() {
  SchedulerEnv env;
  env.has_no_active_sessions = [] { return updater::has_no_active_sessions(); };
  env.sleep = [](Seconds d) { sleep_fully(d); };
  env.now = [] { return std::chrono::system_clock::now(); };
  env.check_software_update = [] { return common::check_software_update(); };
  env.software_update_url = [] { return common::software_update_url(); };
  env.fetch_verified_update = [](const std::string& url) {
    return updater::fetch_verified_update(url, "macos", "x86_64", "dmg");
  };
  env.download = [](const std::string& url, const std::filesystem::path& target, uint64_t size,
                    const std::string& sha256) { return download::download_verified_file(url, target, size, sha256); };
  env.install = [](const std::string& image, const std::string& version) {
    platform::macos::InstallEnv ie;
    ie.has_no_active_sessions = [] { return updater::has_no_active_sessions(); };
    ie.gui_session_uids = [] { return platform::macos::gui_session_uids(); };
    ie.sleep = [](std::chrono::milliseconds d) { sleep_fully(d); };
    return platform::macos::install_update_from_dmg(image, version, ie);
  };
  env.recover_interrupted_update = [] {
    platform::macos::reload_session_servers(platform::macos::gui_session_uids());
  };
  return env;
}

// Runs once at start. Recovery comes before the wait, so the session servers are not left down for
// up to half an hour. The marker is removed only after the wait: a restart in between finds it
// again and waits just the remainder.
void handle_failure_marker(const SchedulerEnv& env) {
  const std::string marker = layout().failure_marker();
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0) return;
  if (env.recover_interrupted_update) env.recover_interrupted_update();
  Seconds wait = kRetryInterval;
  const auto modified = mtime_of(st);
  const auto now = env.now();
  // A marker 600 s old leaves 1,200 s to wait, and one of 1,800 s or more leaves none. A
  // modification time in the future, as after a clock change, keeps the full interval.
  if (modified <= now) {
    const Seconds elapsed = now - modified;
    wait = elapsed >= kRetryInterval ? Seconds(0) : Seconds(kRetryInterval) - elapsed;
  }
  if (wait > Seconds(0)) {
    QX_INFO(kTarget, "[root-update] Previous update failed; retrying in {} seconds.",
            static_cast<uint64_t>(wait.count()));
    env.sleep(wait);
  }
  if (::unlink(marker.c_str()) == 0) {
    QX_INFO(kTarget, "[root-update] Previous update retry interval elapsed.");
  } else if (errno != ENOENT) {
    QX_WARN(kTarget, "[root-update] Failed to clear failure marker: {}", Error::from_errno(errno));
  }
}

// Removes what earlier rounds left in the temporary directory once it is at least 30 minutes old.
// It is called with the update lock held, so a second scheduler can't sweep at the same time.
void sweep_stale_directories(const SchedulerEnv& env) {
  const std::string dir = layout().temp_dir;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // The names are collected and the directory closed before anything is deleted, because removing
  // entries during readdir may change what it returns.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = pvk_common::utf8_lossy(e->d_name);
    if (name.rfind(kUpdatePrefix, 0) == 0 || name.rfind(kDownloadPrefix, 0) == 0 || name.rfind(kMountPrefix, 0) == 0)
      names.push_back(e->d_name);
  }
  ::closedir(d);
  const auto now = env.now();
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    // lstat describes the entry itself, so a symbolic link is judged as a link and fails the
    // directory checks below.
    if (::lstat(path.c_str(), &st) != 0) continue;
    const auto modified = mtime_of(st);
    if (modified > now) continue;
    // The age is cut to whole seconds: 1,799.9 s counts as 1,799 and is kept, while 1,800 is old
    // enough.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - modified).count() < kStaleAgeSeconds) continue;
    if (name.rfind(kMountPrefix, 0) == 0) {
      // The mount directory of an install that died before it detached: what
      // shows is the attached image's root, whatever its mode, so only the type
      // and owner are checked. Detached first, then removed only if empty.
      if (S_ISDIR(st.st_mode) && st.st_uid == 0) platform::macos::verified_dmg::detach_dmg(path);
      continue;
    }
    // Type and permission bits must match exactly, and the owner must be root; a directory with
    // any other mode is left alone, even if its name fits.
    if ((st.st_mode & 0xFFFF) != (S_IFDIR | 0700) || st.st_uid != 0) continue;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec)
      QX_WARN(kTarget, "[root-update] Failed to remove stale temp dir {}: {}", path, Error::from_errno(ec.value()));
  }
}

// The session check needs no lock and comes first. The lock lives in this frame, so it covers all
// of locked_round and is released before the scheduler logs and sleeps.
RoundResult run_round(const SchedulerEnv& env) {
  QX_INFO(kTarget, "[root-update] Running scheduled update check...");
  if (!env.has_no_active_sessions()) return {Outcome::ActiveSession, {}};
  UpdateLock lock;
  if (auto st = lock.take(layout().update_lock); !st) return failed(st.error());
  return locked_round(env);
}

void log_outcome(const RoundResult& r) {
  switch (r.outcome) {
    case Outcome::ActiveSession:
      QX_INFO(kTarget, "[root-update] Active session in progress, retrying in 10 min.");
      break;
    case Outcome::Failed:
      QX_ERROR(kTarget, "[root-update] Update check failed: {}", r.error);
      break;
    case Outcome::HandedOver:
      break;
    case Outcome::Disabled:
      QX_INFO(kTarget, "[root-update] Auto update is disabled, skipping.");
      break;
    case Outcome::CustomClient:
      QX_INFO(kTarget, "[root-update] Custom client detected, skipping stock update.");
      break;
    case Outcome::NoUpdate:
      QX_INFO(kTarget, "[root-update] No update available.");
      break;
  }
}

// Does not return. The first round comes 30 s after the start at the earliest, later if a failure
// marker is still fresh; the marker is looked at only here, not between rounds.
void run_scheduler(const SchedulerEnv& env) {
  QX_INFO(kTarget, "[root-update] Auto-update scheduler thread started.");
  env.sleep(std::chrono::seconds(30));
  handle_failure_marker(env);
  for (;;) {
    const RoundResult r = run_round(env);
    log_outcome(r);
    env.sleep(sleep_after(r.outcome));
  }
}

}  // namespace libquendrix::updater
