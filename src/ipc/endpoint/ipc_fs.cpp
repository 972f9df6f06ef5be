#include "src/ipc/endpoint/ipc_fs.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/log.h"
#include "libs/sys/local_socket.h"
#include "libs/sys/peer_cred.h"
#include "libs/sys/process.h"
#include "src/ipc/transport/connection.h"
#include "src/ipc/transport/os_error.h"
#include "src/ipc/endpoint/sync_probe.h"

namespace libquendrix::ipc {

namespace {

constexpr const char* kTarget = "libquendrix::ipc";
constexpr const char* kFsTarget = "libquendrix::ipc::ipc_fs";
constexpr uint64_t kProbeTimeoutMs = 1000;

using pvk_common::IoKind;

Error nul_in_path() {
  return Error::io(IoKind::InvalidInput, "file name contained an unexpected NUL byte");
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The parent directory of a socket path, or nullopt when the path's last
// component is not a normal name (an empty path, the root, "." or "..").
std::optional<std::string> parent_of(const std::string& socket_path) {
  std::filesystem::path p(socket_path);
  std::string name = p.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return p.parent_path().native();
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int open_dir(const std::string& dir) { return ::open(dir.c_str(), kDirFlags); }

// Creates or repairs the socket directory; sets `repaired` when its owner or
// mode had to be changed.
Status prepare_dir(const std::string& postfix, const std::string& parent, bool prot, bool& repaired) {
  if (has_nul(parent)) return nul_in_path();
  const mode_t want_mode = prot ? 0711 : 0700;
  int fd = open_dir(parent);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdir(parent.c_str(), want_mode) != 0 && errno != EEXIST) {
      return Error(fmt::format("failed to mkdir ipc parent dir: postfix={}, parent={}, err={}", postfix,
                               parent, os_display(errno)));
    }
    fd = open_dir(parent);
  }
  if (fd < 0) {
    return Error(fmt::format("failed to open ipc parent dir (no-follow): postfix={}, parent={}, err={}",
                             postfix, parent, os_display(errno)));
  }
  sys::UniqueFd dir(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Error(fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}", postfix, parent,
                             os_display(errno)));
  }
  const uid_t euid = ::geteuid();
  uid_t owner = st.st_uid;
  if (euid == 0 && owner != 0 && prot) {
    int rc = ::fchown(fd, 0, gid_t(-1));
    if (rc != 0) {
      int err = errno;
      QX_WARN(kFsTarget,
              "Failed to chown ipc parent dir, parent={}, postfix={}, expected_uid={}, rc={}, err={}", parent,
              postfix, euid, rc, os_debug(err));
    } else {
      struct stat again {};
      if (::fstat(fd, &again) == 0) {
        owner = again.st_uid;
        st = again;
        repaired = true;
      }
    }
  }
  if (owner != euid) {
    return Error(fmt::format("unsafe ipc parent owner, postfix={}, expected uid {}, got {}: {}", postfix, euid,
                             owner, parent));
  }
  if ((st.st_mode & 07777) != want_mode) {
    if (::fchmod(fd, want_mode) != 0) {
      return Error(fmt::format("failed to chmod ipc parent dir: postfix={}, parent={}, err={}", postfix,
                               parent, os_display(errno)));
    }
    repaired = true;
  }
  return pvk_common::ok();
}

// The process id recorded in the pid file when it names a process of the same
// name as this one; nullopt on anything unexpected.
std::optional<pid_t> same_named_pid_from_file(const std::string& pid_path) {
  if (has_nul(pid_path)) return std::nullopt;
  int fd = ::open(pid_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  sys::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  std::string text = lossy_utf8(std::string_view(buf, size_t(n)));
  auto b = text.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return std::nullopt;
  text = text.substr(b, text.find_last_not_of(" \t\r\n\f\v") - b + 1);
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v == 0 || v > uint64_t(std::numeric_limits<pid_t>::max())) return std::nullopt;
  auto theirs = sys::process_name(pid_t(v));
  if (!theirs) return std::nullopt;
  auto ours = sys::process_name(::getpid());
  if (!ours || *theirs != *ours) return std::nullopt;
  return pid_t(v);
}

Status remove_stale_socket(const std::string& socket_path) {
  std::filesystem::path p(socket_path);
  std::string name = p.filename().native();
  if (name.empty() || name == "." || name == ".." || !pvk_common::is_valid_utf8(name))
    return Error(fmt::format("invalid ipc path: {}", socket_path));
  std::string parent = p.parent_path().native();
  if (has_nul(parent)) return nul_in_path();
  int fd = open_dir(parent);
  if (fd < 0) {
    if (errno == ENOENT) return pvk_common::ok();
    return Error(fmt::format(
        "failed to open ipc parent dir for stale socket cleanup (no-follow): path={}, parent={}, err={}",
        socket_path, parent, os_display(errno)));
  }
  sys::UniqueFd dir(fd);
  return fs::remove_entry_at(fd, parent, name);
}

Status scrub(const std::string& postfix, const std::string& socket_path) {
  auto parent = parent_of(socket_path);
  if (!parent) return Error(fmt::format("invalid ipc path: {}", socket_path));
  if (has_nul(*parent)) return nul_in_path();
  int fd = open_dir(*parent);
  if (fd < 0) {
    return Error(fmt::format("failed to open ipc parent dir for scrub (no-follow): postfix={}, parent={}, err={}",
                             postfix, *parent, os_display(errno)));
  }
  sys::UniqueFd dir(fd);
  std::string entry = "ipc" + postfix;
  if (auto st = fs::remove_entry_at(fd, *parent, entry); !st) return st;
  return fs::remove_entry_at(fd, *parent, entry + ".pid");
}

// Pending connections the listening socket queues before connects wait or
// fail (the system may cap it lower). Admission takes them one by one
// (server.cpp), so the queue's length bounds how many refusals an admitted
// client may wait behind while peers of other users flood the socket; the
// service's clients are few, and a burst of them fits.
constexpr int kListenBacklog = 128;

// On a protected channel every request is checked against the process that
// wrote it, so the kernel must attach the writer's credentials to every byte.
// The listener asks for them before it listens: a connection queued earlier
// would not carry them, and its requests would be refused.
Result<Listener> bind_listen(const std::string& path, bool sender_credentials) {
  if (auto st = check_socket_path(path); !st) return std::move(st).error();
  int fd = sys::open_local_stream_socket();
  if (fd < 0) return Error::from_errno(errno);
  Listener l(fd);
  if (sender_credentials && sys::enable_sender_credentials(fd) != 0) return Error::from_errno(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) return Error::from_errno(errno);
  if (::listen(fd, kListenBacklog) != 0) return Error::from_errno(errno);
  return l;
}

Status write_pid_file(const std::string& pid_path) {
  if (has_nul(pid_path))
    return Error(fmt::format("invalid pid file path '{}': {}", pid_path, nul_in_path().message()));
  int fd = ::open(pid_path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return Error(fmt::format("failed to open pid file with no-follow '{}': {}", pid_path, os_display(errno)));
  sys::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(fmt::format("failed to stat pid file '{}': {}", pid_path, os_display(errno)));
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("pid file path is not a regular file: '{}'", pid_path));
  const uid_t euid = ::geteuid();
  if (st.st_uid != euid)
    return Error(fmt::format("pid file owner mismatch: expected uid {}, got {} for '{}'", euid, st.st_uid, pid_path));
  if (::fchmod(fd, 0600) != 0) return Error(fmt::format("failed to chmod pid file '{}': {}", pid_path, os_display(errno)));
  // The digits are written over the old content, which is then cut to their
  // length: truncating to zero first would make ext4 write out the old
  // content's pages, just written by the last start, before the truncation
  // returns (some 0.3-0.5 ms of a restart). The file ends the same.
  std::string digits = std::to_string(::getpid());
  std::string_view rest = digits;
  while (!rest.empty()) {
    ssize_t n = ::pwrite(fd, rest.data(), rest.size(), off_t(digits.size() - rest.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("failed to write pid file '{}': {}", pid_path, os_display(errno)));
    }
    if (n == 0) return Error(fmt::format("failed to write pid file '{}': write returned 0 bytes", pid_path));
    rest.remove_prefix(size_t(n));
  }
  if (::ftruncate(fd, off_t(digits.size())) != 0)
    return Error(fmt::format("failed to truncate pid file '{}': {}", pid_path, os_display(errno)));
  return pvk_common::ok();
}

}  // namespace

bool is_protected_postfix(std::string_view postfix) {
  return postfix == "_service" || postfix.starts_with("_uinput_");
}

awaitable<Result<Listener>> prepare_socket(std::string postfix) {
  const std::string path = pvk_common::config::Config::ipc_path(postfix);
  const bool prot = is_protected_postfix(postfix);

  // 1-2: the directory, created or repaired through a descriptor.
  auto parent = parent_of(path);
  if (!parent) co_return Error(fmt::format("invalid ipc path: {}", path));
  bool repaired = false;
  if (auto st = prepare_dir(postfix, *parent, prot, repaired); !st) co_return std::move(st).error();

  // 3-4: a server that still answers keeps its socket; bind then fails.
  const std::string pid_path = path + ".pid";
  fs::Probe probe = fs::Probe::Nothing;
  if (same_named_pid_from_file(pid_path)) probe = co_await fs::probe_server(postfix);
  if (probe != fs::Probe::Answered) probe = co_await fs::probe_server(postfix);

  if (probe != fs::Probe::Answered) {
    // 5: a stale socket of an earlier run. A socket that takes connections
    // belongs to a live server even when it refuses to answer this process (a
    // service started from elsewhere): it stays, and bind fails.
    if (probe == fs::Probe::Nothing) {
      if (auto st = remove_stale_socket(path); !st) {
        QX_DEBUG(kFsTarget, "Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}", postfix,
                 st.error());
      }
    }
    // 6: a directory that had to be repaired may hold entries planted by its
    // former owner; they go.
    if (repaired) {
      if (auto st = scrub(postfix, path); !st) co_return std::move(st).error();
    }
  }

  // 7: bind and listen.
  auto listener = bind_listen(path, prot);
  if (!listener) {
    QX_ERROR(kTarget, "Failed to start ipc{} server at path {}: {}", postfix, path, listener.error());
    co_return std::move(listener).error();
  }

  // 8
  if (postfix == "_service") {
    QX_INFO(kTarget, "Started protected ipc service server: postfix={}", postfix);
  } else {
    QX_INFO(kTarget, "Started ipc{} server at path: {}", postfix, path);
  }

  // 9: the socket's mode, by path.
  if (::chmod(path.c_str(), prot ? 0666 : 0600) != 0) {
    Error err = Error::from_errno(errno);
    QX_ERROR(kTarget, "Failed to set permissions on ipc{} socket at path {}: {}", postfix, path, err);
    ::unlink(path.c_str());
    co_return err;
  }

  // 10: the pid file; its failures never stop the server.
  if (auto st = write_pid_file(pid_path); !st) {
    QX_WARN(kFsTarget, "Failed to write pid file for postfix '{}', path='{}', err={}", postfix, pid_path,
            st.error());
  }
  co_return std::move(listener).value();
}

namespace fs {

awaitable<Probe> probe_server(std::string postfix) {
  auto conn = co_await connect(pvk_common::config::Config::ipc_path(postfix), kProbeTimeoutMs);
  if (!conn) {
    const int err = conn.error().os_error();
    co_return err == ECONNREFUSED || err == ENOENT ? Probe::Nothing : Probe::Listening;
  }
  if (postfix != "_service") co_return Probe::Answered;
  co_return co_await service_answers_sync(*conn, kProbeTimeoutMs) ? Probe::Answered : Probe::Listening;
}

awaitable<bool> is_server_alive(std::string postfix) {
  co_return co_await probe_server(std::move(postfix)) == Probe::Answered;
}

Status remove_entry_at(int dir_fd, std::string_view dir_path, std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    return Error(fmt::format("invalid ipc parent entry name (contains '/'): parent={}, entry={}", dir_path, name));
  }
  if (has_nul(name)) {
    return Error(fmt::format("invalid ipc parent entry name: parent={}, entry={}, err={}", dir_path,
                             lossy_utf8(name), nul_in_path().message()));
  }
  const std::string entry(name);
  struct stat st {};
  if (::fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return pvk_common::ok();
    return Error(fmt::format("failed to stat preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}",
                             dir_path, name, os_display(errno)));
  }
  const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(dir_fd, entry.c_str(), flags) != 0 && errno != ENOENT) {
    return Error(fmt::format("failed to remove preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}",
                             dir_path, name, os_display(errno)));
  }
  return pvk_common::ok();
}

Status remove_socket_file(const std::string& socket_path) { return remove_stale_socket(socket_path); }

}  // namespace fs

}  // namespace libquendrix::ipc
