#include "libs/pvk_common/base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "libs/pvk_common/base/blocking.h"
#include "libs/pvk_common/base/utf8.h"

namespace pvk_common::fs {

namespace {

uint64_t this_thread_number() {
  static std::atomic<uint64_t> next{1};
  thread_local uint64_t n = next.fetch_add(1);
  return n;
}

// The process id, asked of the kernel once per process: a forked child asks
// again, so every name it makes carries its own id.
std::atomic<pid_t> known_pid{0};

pid_t this_process_id() {
  pid_t pid = known_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static const bool reset_in_child = [] {
    ::pthread_atfork(nullptr, nullptr, [] { known_pid.store(0, std::memory_order_relaxed); });
    return true;
  }();
  (void)reset_in_child;
  pid = ::getpid();
  known_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

Error errno_error(int err) { return Error::from_errno(err); }

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& target, unsigned attempt) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  std::string stamp = nanos >= 0 ? std::to_string(nanos) : std::to_string(attempt);
  std::filesystem::path p = target;
  p.replace_extension(std::to_string(this_process_id()) + "_ThreadId(" + std::to_string(this_thread_number()) + ")_" +
                      stamp);
  return p;
}

std::optional<pid_t> temp_name_owner(std::string_view target_name, std::string_view name) {
  const std::filesystem::path target(target_name);
  const std::string stem = target.stem().string() + ".";
  if (!name.starts_with(stem)) return std::nullopt;
  std::string_view rest = name.substr(stem.size());
  // "<pid>_ThreadId(<n>)_<digits>"
  auto digits = [&](std::string_view& s) {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    std::string_view d = s.substr(0, n);
    s.remove_prefix(n);
    return d;
  };
  auto expect = [&](std::string_view& s, std::string_view word) {
    if (!s.starts_with(word)) return false;
    s.remove_prefix(word.size());
    return true;
  };
  std::string_view pid_text = digits(rest);
  if (pid_text.empty() || pid_text.size() > 9 || !expect(rest, "_ThreadId(") || digits(rest).empty() ||
      !expect(rest, ")_") || digits(rest).empty() || !rest.empty())
    return std::nullopt;
  pid_t pid = 0;
  for (char ch : pid_text) pid = pid * 10 + (ch - '0');
  if (pid <= 0) return std::nullopt;
  return pid;
}

size_t remove_stale_temp_files(const std::filesystem::path& dir, const std::vector<std::string>& target_names) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return 0;
  }
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    for (const std::string& target : target_names) {
      auto pid = temp_name_owner(target, e->d_name);
      if (!pid) continue;
      // A writer that still runs may be about to rename its file.
      if (*pid == ::getpid() || (::kill(*pid, 0) != 0 && errno == ESRCH)) stale.emplace_back(e->d_name);
      break;
    }
  }
  size_t removed = 0;
  for (const std::string& name : stale) {
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlinkat(::dirfd(d), name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

std::string quoted_path(const std::filesystem::path& p) { return debug_quoted(p.native()); }

std::optional<AtomicWriteFailure> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                    const AtomicWriteOptions& options) {
  assert_blocking_allowed("write_file_atomic");
  if (target.empty() || !target.has_relative_path()) {
    return AtomicWriteFailure{AtomicWriteStage::NoParent, Error::io(IoKind::InvalidInput, "no parent directory")};
  }
  const std::filesystem::path parent = target.parent_path();

  // The temporary file is always created afresh (O_EXCL, never through a link);
  // a fresh name is tried again while one is taken.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  std::filesystem::path tmp;
  int fd = -1;
  // Created with the wanted mode: the umask can only take bits away, so the
  // file is never more open than asked while it is written, and its mode is
  // corrected below only when the umask took some.
  auto open_temp = [&] {
    if (!options.temp_path.empty()) {
      tmp = options.temp_path;
      fd = ::open(tmp.c_str(), flags, options.mode);
      return;
    }
    for (unsigned attempt = 1;; ++attempt) {
      tmp = temp_path_for(target, attempt);
      fd = ::open(tmp.c_str(), flags, options.mode);
      if (fd >= 0 || errno != EEXIST || attempt >= 1000) return;
    }
  };
  // The parents are made when the temporary file could not be created, and the
  // open is then tried again: where they exist, as for every write after the
  // first, nothing is spent on them. A failure to make them is reported as such.
  open_temp();
  if (fd < 0 && !parent.empty() && options.create_parents) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return AtomicWriteFailure{AtomicWriteStage::CreateDir, errno_error(ec.value())};
    open_temp();
  }
  auto fail = [&](AtomicWriteStage stage, int err) {
    if (options.remove_temp_on_failure) ::unlink(tmp.c_str());
    return AtomicWriteFailure{stage, errno_error(err)};
  };
  if (fd < 0) {
    const int err = errno;
    // A fresh name that could not be created is nobody's file to remove; a given
    // temporary path in the way is cleared when the options ask for it.
    if (options.temp_path.empty()) return AtomicWriteFailure{AtomicWriteStage::Open, errno_error(err)};
    return fail(AtomicWriteStage::Open, err);
  }
  int err = 0;
  struct stat st;
  if (!write_all(fd, bytes, err) || ::fstat(fd, &st) != 0) {
    if (err == 0) err = errno;
    ::close(fd);
    return fail(AtomicWriteStage::Write, err);
  }
  // The status taken after the write shows the mode the umask left; the mode is
  // set, and the status taken again, only where that is not the one asked for.
  if ((st.st_mode & 07777) != (options.mode & 07777) && (::fchmod(fd, options.mode) != 0 || ::fstat(fd, &st) != 0)) {
    int e = errno;
    ::close(fd);
    return fail(AtomicWriteStage::Permissions, e);
  }
  // Flushed before the rename: after a crash the target holds the old or the new
  // text, never a short file.
  if (::fsync(fd) != 0) {
    err = errno;
    ::close(fd);
    return fail(AtomicWriteStage::Write, err);
  }
  if (::close(fd) != 0) return fail(AtomicWriteStage::Write, errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(AtomicWriteStage::Rename, errno);
  // Flush the directory so that the rename itself is durable.
  int dfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return AtomicWriteFailure{AtomicWriteStage::Rename, errno_error(errno)};
  int rc = ::fsync(dfd);
  err = errno;
  ::close(dfd);
  if (rc != 0) return AtomicWriteFailure{AtomicWriteStage::Rename, errno_error(err)};
  return std::nullopt;
}

bool write_all(int fd, std::string_view bytes, int& err) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) {
      err = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Status write_all(int fd, std::string_view bytes) {
  int err = 0;
  if (!write_all(fd, bytes, err)) return Error::from_errno(err);
  return pvk_common::ok();
}

}  // namespace pvk_common::fs
