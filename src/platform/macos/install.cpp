/*
 * Installs an update from a disk image: the new bundle is copied to a private temporary directory,
 * checked there, and handed to a generated shell script that is launched to do the swap. The
 * installed bundle is only read here, apart from the removal of a leftover backup once an earlier
 * update proves complete. The other entry points deal with an update that was cut short, and first
 * look in the process table for a swap script still at work. Checks for active sessions are
 * repeated between the slow steps, since a session can start at any time.
 */
#include "src/platform/macos/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "libs/pvk_common/base/fs.h"
#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/deployment.h"
#include "libs/pvk_common/log/log.h"
#include "libs/sys/process.h"
#include "libs/sys/run_program.h"
#include "libs/sys/unique_fd.h"
#include "src/platform/macos/layout.h"
#include "src/platform/macos/plists.h"
#include "src/platform/macos/swap_script.h"
#include "src/platform/macos/verified_dmg.h"

namespace libquendrix::platform::macos {

namespace {

using pvk_common::Error;
using pvk_common::Result;
using pvk_common::Status;

constexpr const char* kTarget = "libquendrix::platform::macos";

// Reads errno at the moment of the call, so it must come before anything else that could change
// it.
Error errno_error() { return Error::from_errno(errno); }

// Runs PlistBuddy's "Print :<key>" on an Info.plist.
struct PlistTexts {
  // The first two are openings to which the details of the failure are appended; `empty` is used
  // as it stands.
  std::string failed, not_utf8, empty;
};

// A tool that cannot be started passes on its own error; a failed exit, invalid UTF-8 and an empty
// value each get the caller's text.
Result<std::string> read_plist_value(const std::string& plist, const std::string& key, const PlistTexts& texts) {
  auto r = sys::run_program(layout().tools.plist_buddy, {"-c", "Print :" + key, plist});
  if (!r) return std::move(r).error();
  if (!r->success()) return Error(texts.failed + pvk_common::lossy_trimmed(r->err));
  if (!pvk_common::is_valid_utf8(r->out)) return Error(texts.not_utf8 + pvk_common::utf8_error_text(r->out));
  // Trimmed before the empty check, so a value of nothing but ASCII white space counts as empty
  // too.
  std::string value(pvk_common::trim_ascii_space(r->out));
  if (value.empty()) return Error(texts.empty);
  return value;
}

// Removes the update directory; a failure is only logged.
void remove_update_dir(const std::string& dir, bool log_failure) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec && log_failure) QX_WARN(kTarget, "[root-update] Failed to remove temp dir {}: {}", dir, ec.message());
}

// Is `target` at or below `root`, component by component?
bool is_under(const std::filesystem::path& target, const std::filesystem::path& root) {
  auto t = target.begin();
  // With root /a/b, the target /a/b/c passes but /a/bc does not, though it begins with the same
  // characters. Both paths must be canonical, or a ".." could lead out of the root unnoticed.
  for (auto r = root.begin(); r != root.end(); ++r, ++t) {
    if (t == target.end() || *t != *r) return false;
  }
  return true;
}


}  // namespace

// Accepts regular files, directories, and symlinks that resolve inside the framework directory
// around them. The recursion passes that directory down as framework_root; it is empty outside a
// framework, where a symlink is refused. The first entry refused ends the walk.
Status check_bundle_tree(const std::string& path, const std::optional<std::string>& framework_root) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_error();
  if (S_ISREG(st.st_mode)) return pvk_common::ok();
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return errno_error();
    // The names are collected first so that the directory is closed before the recursion; a deep
    // tree then does not hold one open descriptor per level.
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart.
    // Clearing it keeps an older value from looking like a failed read.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    // Saved because closedir may change errno.
    const int read_errno = errno;
    ::closedir(dir);
    if (read_errno != 0) return Error::from_errno(read_errno);
    for (const auto& name : names) {
      const std::string child = path + "/" + name;
      std::optional<std::string> root = framework_root;
      struct stat cst {};
      // The suffix is 10 characters long. lstat makes sure that only a real directory becomes a
      // root, not a symlink with such a name. A framework inside another replaces the outer root,
      // so its links must stay within the inner one.
      if (name.size() >= 10 && name.compare(name.size() - 10, 10, ".framework") == 0 &&
          ::lstat(child.c_str(), &cst) == 0 && S_ISDIR(cst.st_mode))
        root = child;
      if (auto s = check_bundle_tree(child, root); !s) return s;
    }
    return pvk_common::ok();
  }
  if (S_ISLNK(st.st_mode)) {
    if (!framework_root) return Error("[root-update] symlink outside framework: " + path);
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) return Error::from_errno(ec.value());
    // A relative link counts from the directory that holds it: "Versions/A" in
    // /x/F.framework/Current means /x/F.framework/Versions/A.
    if (target.empty() || !target.is_absolute()) target = std::filesystem::path(path).parent_path() / target;
    // Resolves every link and ".." on the way, and fails when the target does not exist, so a
    // dangling link is refused. The root below is resolved likewise, or the two could not be
    // compared.
    const auto canonical_target = std::filesystem::canonical(target, ec);
    if (ec) return Error::from_errno(ec.value());
    const auto canonical_root = std::filesystem::canonical(*framework_root, ec);
    if (ec) return Error::from_errno(ec.value());
    if (!is_under(canonical_target, canonical_root)) return Error("[root-update] symlink in update bundle: " + path);
    return pvk_common::ok();
  }
  // What is left are devices, sockets and pipes.
  return Error("[root-update] unsupported file in update bundle: " + path);
}

Result<std::string> read_bundle_identifier(const std::string& bundle) {
  const std::string key = "CFBundleIdentifier";
  return read_plist_value(bundle + "/Contents/Info.plist", key,
                          {"[root-update] failed to read bundle plist value " + key + ": ",
                           "[root-update] bundle plist value " + key + " is not UTF-8: ",
                           "[root-update] bundle plist value " + key + " is empty"});
}

// Takes the path of the Info.plist itself, whereas read_bundle_identifier takes the bundle
// directory.
Result<std::string> read_bundle_version(const std::string& info_plist) {
  return read_plist_value(info_plist, "CFBundleShortVersionString",
                          {"[root-update] failed to read staged bundle version: ",
                           "[root-update] staged bundle version is not UTF-8: ",
                           "[root-update] staged bundle version is empty"});
}

// Copies a plist to a new file with its mode and times, and syncs it. Neither the source nor the
// destination may be a symlink, and an existing destination is an error.
Status backup_plist(const std::string& source, const std::string& destination) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error("[root-update] required installed plist is missing: " + source);
    return errno_error();
  }
  if (!S_ISREG(st.st_mode)) return Error("[root-update] plist is not a regular file: " + source);
  sys::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return errno_error();
  // The file could have been replaced between lstat and open, so the type is checked again on the
  // open descriptor. Mode and times are taken from here as well, and so belong to the file that is
  // copied.
  struct stat ist {};
  if (::fstat(in.get(), &ist) != 0) return errno_error();
  if (!S_ISREG(ist.st_mode)) return Error("[root-update] plist is not a regular file: " + source);
  // O_EXCL refuses to overwrite an earlier backup. The umask may clear some of the mode bits given
  // here; the fchmod below sets them in full.
  sys::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ist.st_mode & 07777));
  if (!out) return errno_error();
  // A copy-on-write clone where the file system offers one, else the bytes.
  if (::ioctl(out.get(), FICLONE, in.get()) != 0) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_error();
      }
      if (n == 0) break;
      if (auto st = pvk_common::fs::write_all(out.get(), std::string_view(buf, static_cast<size_t>(n))); !st) return st;
    }
  }
  // The metadata too: mode and times.
  if (::fchmod(out.get(), ist.st_mode & 07777) != 0) return errno_error();
  // Set after the last write, which would otherwise move the modification time.
  const struct timespec times[2] = {ist.st_atim, ist.st_mtim};
  if (::futimens(out.get(), times) != 0) return errno_error();
  if (::fsync(out.get()) != 0) return errno_error();
  return pvk_common::ok();
}

// Looks for a process with an argument of the form
// <temp_dir>/.quendrixupdate-root-<suffix>/quendrix_update.sh. The directory and file names must
// match those that install_update_from_dmg creates, or a running script would go unnoticed.
bool swap_script_running() {
  const std::string prefix = layout().temp_dir + "/.quendrixupdate-root-";
  constexpr std::string_view kScript = "/quendrix_update.sh";
  const auto table = sys::process_table();
  if (!table) return true;  // cannot tell: leave the backup alone
  // The strict size comparison demands at least one character between prefix and script name, so
  // the two joined directly do not match.
  for (const auto& process : *table)
    for (const auto& arg : process.args)
      if (arg.rfind(prefix, 0) == 0 && arg.size() > prefix.size() + kScript.size() && arg.ends_with(kScript))
        return true;
  return false;
}

// Removes the .bak bundle of an update that was swapped in but never cleaned up. That takes a real
// installed bundle of the running version, no .failed-update beside it, and no swap script at
// work. When a condition is not met, the backup stays and the result is still ok; only a failed
// removal is an error.
Status finish_interrupted_commit(const std::string& running_version) {
  const std::string installed = layout().installed_bundle(pvk_common::config::app_name());
  const std::string backup = installed + ".bak";
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return pvk_common::ok();
  // Goes on only when the path is known to be absent; any lstat error other than ENOENT also
  // leaves the backup in place.
  if (::lstat((installed + ".failed-update").c_str(), &st) == 0 || errno != ENOENT) return pvk_common::ok();
  if (::lstat(installed.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return pvk_common::ok();
  auto version = read_bundle_version(installed + "/Contents/Info.plist");
  // An unreadable version counts as a mismatch. The process table is read last, only once the
  // versions agree.
  if (!version || *version != running_version || swap_script_running()) return pvk_common::ok();
  std::error_code ec;
  std::filesystem::remove_all(backup, ec);
  if (ec) return Error::from_errno(ec.value(), backup);
  QX_INFO(kTarget, "[root-update] Finished the commit of an interrupted update to {}: removed {}", running_version,
          backup);
  return pvk_common::ok();
}

// Loads the agent's job for each uid and returns how many loads succeeded. While a swap script
// runs it does nothing and returns 0. A failed load is neither logged nor passed on; it is just
// not counted.
int reload_session_servers(const std::vector<uint32_t>& uids) {
  if (swap_script_running()) return 0;
  const Layout& l = layout();
  const std::string plist = l.agent_plist(pvk_common::config::app_name());
  auto run = [&](std::vector<std::string> args) {
    auto r = sys::run_program(l.tools.launchctl, std::move(args));
    return r && r->success();
  };
  int loaded = 0;
  for (uint32_t uid : uids) {
    const std::string u = std::to_string(uid);
    // Into the domain the script loads it first: -w enables the job again. A
    // job that is loaded already refuses, which leaves it as it is.
    const bool ok = uid == 0 ? run({"load", "-w", "-S", "LoginWindow", plist}) : run({"bootstrap", "gui/" + u, plist});
    if (ok) {
      ++loaded;
      QX_INFO(kTarget, "[root-update] Loaded the session server for uid {} that an interrupted update left stopped",
              uid);
    }
  }
  return loaded;
}

// Works in the order copy, check, back up, generate, launch. A returned ok means that the script
// was launched, not that the swap is done. The session checks and the GUI uids come through env,
// so the caller decides how they are obtained.
Status install_update_from_dmg(const std::string& image, const std::string& expected_version, const InstallEnv& env) {
  const Layout& l = layout();
  const std::string app = pvk_common::config::app_name();
  // The name becomes part of the paths below, so it is checked before the first of them is built.
  if (auto s = validate_app_name(app); !s) return s;

  // mktemp replaces the X's with characters that make the name unique. The part before them is the
  // prefix that swap_script_running searches for.
  auto made = sys::run_program(l.tools.mktemp, {"-d", l.temp_dir + "/.quendrixupdate-root-XXXXXX"});
  if (!made) return std::move(made).error();
  if (!pvk_common::is_valid_utf8(made->out))
    return Error("[root-update] mktemp output error: " + pvk_common::utf8_error_text(made->out));
  const std::string dir(pvk_common::trim_ascii_space(made->out));
  if (dir.empty()) return Error("[root-update] Failed to create temp directory");
  // Closed to other users before anything is put into it.
  if (::chmod(dir.c_str(), 0700) != 0) return errno_error();

  const std::string daemon_plist = l.daemon_plist(app), agent_plist = l.agent_plist(app);
  const std::string installed = l.installed_bundle(app);
  const std::string extracted = dir + "/" + app + ".app";
  QX_INFO(kTarget, "[root-update] Starting silent root update from {}", image);

  if (!env.has_no_active_sessions()) return Error("[root-update] Active session detected, deferring update.");
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error("[root-update] Temp directory does not exist: \"" + dir + "\"");

  auto mount = verified_dmg::attach_dmg(image);
  if (!mount) return std::move(mount).error();
  {
    const std::string source = *mount + "/" + app + ".app";
    auto copied = sys::run_program(l.tools.ditto, {source, extracted}, sys::Output::Inherit);
    // The outcome is kept instead of returned at once, so that the image is detached after a
    // failed copy too.
    Status copy_status = pvk_common::ok();
    if (!copied) {
      copy_status = std::move(copied).error();
    } else if (!copied->success()) {
      copy_status = Error("Failed to copy application from " + source + " to " + extracted + ": " +
                          sys::wait_status_text(copied->wait_status) + " (wait status " +
                          std::to_string(copied->wait_status) + ")");
    } else if (::stat(extracted.c_str(), &st) != 0) {
      copy_status = Error("Copy operation failed - destination not found at " + extracted);
    }
    verified_dmg::detach_dmg(*mount);
    if (!copy_status) return copy_status;
  }
  QX_INFO(kTarget, "[root-update] DMG extracted to {}", dir);

  // The tree is checked before any file in it is read, so the plist reads below do not follow a
  // link that leads out of the bundle.
  if (auto s = check_bundle_tree(extracted); !s) return s;
  // Both bundles must carry the same identifier, so an image of a different application cannot
  // replace this one.
  auto installed_id = read_bundle_identifier(installed);
  if (!installed_id) return std::move(installed_id).error();
  auto candidate_id = read_bundle_identifier(extracted);
  if (!candidate_id) return std::move(candidate_id).error();
  if (*installed_id != *candidate_id) return Error("[root-update] candidate bundle identifier mismatch");

  auto version = read_bundle_version(extracted + "/Contents/Info.plist");
  if (!version) {
    remove_update_dir(dir, true);
    return std::move(version).error();
  }
  // An exact text comparison: "1.2" does not match an expected "1.2.0".
  if (*version != expected_version) {
    remove_update_dir(dir, true);
    return Error("[root-update] staged bundle version mismatch: expected \"" + expected_version + "\", found \"" +
                 *version + "\"");
  }

  // Must come before the loop below, which refuses to go on while a .bak exists. A finished
  // update's backup is cleared here; one that might still be needed stays and stops this update.
  if (auto s = finish_interrupted_commit(std::string(pvk_common::config::kBuildVersion)); !s) {
    remove_update_dir(dir, false);
    return s;
  }
  for (const std::string& recovery : {installed + ".bak", installed + ".failed-update"}) {
    if (::lstat(recovery.c_str(), &st) == 0) {
      remove_update_dir(dir, false);
      return Error("[root-update] stale application recovery path requires inspection: " + recovery);
    }
    if (errno != ENOENT) {
      // The error is built first because removing the directory may change errno.
      const Error e = errno_error();
      remove_update_dir(dir, false);
      return e;
    }
  }

  // The copies lie beside the extracted bundle, in the directory that is passed to the script's
  // parameters.
  if (auto s = backup_plist(daemon_plist, dir + "/daemon_plist.bak"); !s) return s;
  if (auto s = backup_plist(agent_plist, dir + "/agent_plist.bak"); !s) return s;

  const std::string service = extracted + "/Contents/MacOS/service";
  if (::stat(service.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Error("[root-update] staged service binary is missing: " + service);

  if (!env.has_no_active_sessions()) {
    remove_update_dir(dir, false);
    return Error("[root-update] Active session detected after extraction, deferring update.");
  }
  // The pause gives a session that is just starting time to show up in the check after it.
  env.sleep(std::chrono::seconds(3));
  if (!env.has_no_active_sessions()) return Error("[root-update] active session started before update launch");

  // These uids are written into the script, so they are fetched again before the launch; a login
  // or logout in between ends the update instead of leaving the script with an outdated list.
  const std::vector<uint32_t> uids = env.gui_session_uids();
  auto script = generate_swap_script(swap_script_params(app, dir, uids, l), l);
  if (!script) return std::move(script).error();
  const std::string script_path = dir + "/quendrix_update.sh";
  {
    // O_EXCL makes sure the script is a new file. It is created without execute permission, which
    // chmod adds once the content is complete.
    sys::UniqueFd out(::open(script_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return errno_error();
    if (auto st = pvk_common::fs::write_all(out.get(), *script); !st) return st;
    // Released first so that the result of close can be checked, as a write error may surface only
    // there; the UniqueFd then does not close it a second time.
    const int fd = out.release();
    if (::close(fd) != 0) return errno_error();
  }
  auto executable = sys::run_program(l.tools.chmod, {"+x", script_path}, sys::Output::Inherit);
  if (!executable) return std::move(executable).error();
  if (!executable->success())
    return Error("[root-update] failed to make update script executable: " +
                 sys::wait_status_text(executable->wait_status));

  // The last two checks come right before the launch to keep the time in which the state can still
  // change short.
  if (env.gui_session_uids() != uids) return Error("[root-update] GUI session set changed before update launch");
  if (!env.has_no_active_sessions()) return Error("[root-update] active session started before update launch");

  // In a process group of its own, the script is not reached by a signal sent to this process's
  // group.
  if (auto s = sys::spawn_in_new_group(l.tools.bash, {script_path}); !s) return s;
  QX_INFO(kTarget, "[root-update] Update script launched.");
  return pvk_common::ok();
}

}  // namespace libquendrix::platform::macos
