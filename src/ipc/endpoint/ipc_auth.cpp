#include "src/ipc/endpoint/ipc_auth.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/log/throttle.h"
#include "libs/sys/console.h"
#include "libs/sys/process.h"
#include "src/ipc/transport/os_error.h"

namespace libquendrix::ipc::auth {

namespace {

constexpr const char* kTarget = "libquendrix::ipc::ipc_auth";
using pvk_common::Error;
using pvk_common::Result;

template <class T>
std::string some(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

Result<std::string> canonicalize(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return Error::io(pvk_common::IoKind::InvalidInput, "file name contained an unexpected NUL byte");
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return Error::from_errno(errno);
  return std::string(buf);
}

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
  friend bool operator==(const Components&, const Components&) = default;
};

// Components of a path: repeated separators, a trailing separator and "."
// other than a leading one are dropped; ".." is kept as written.
Components components(std::string_view p) {
  Components c;
  c.absolute = !p.empty() && p[0] == '/';
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    // "." counts only where the path starts with it.
    if (!part.empty() && (part != "." || i == 0)) c.parts.push_back(part);
    i = j + 1;
  }
  return c;
}

// The last component when it is a normal name.
std::optional<std::string> file_name(const std::string& path) {
  Components c = components(path);
  if (c.parts.empty()) return std::nullopt;
  std::string_view last = c.parts.back();
  if (last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

std::optional<std::string> parent_dir(const std::string& path) {
  Components c = components(path);
  if (c.parts.empty()) return std::nullopt;
  std::string_view last = c.parts.back();
  if (last == "." || last == "..") return std::nullopt;
  std::string out = c.absolute ? "/" : "";
  for (size_t i = 0; i + 1 < c.parts.size(); ++i) {
    if (i) out += '/';
    out += c.parts[i];
  }
  return out;
}

bool eq_ignore_ascii_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto low = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

bool named_like_app(const std::string& path, const std::string& app) {
  auto name = file_name(path);
  if (!name) return false;
  std::string n = lossy_utf8(*name);
  return eq_ignore_ascii_case(n, lossy_utf8(app)) || eq_ignore_ascii_case(n, "service");
}

bool out_of_resources(const Error& e) {
  const int err = e.os_error();
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS;
}

// Whether the process `pid` runs an executable admitted on the channel, or the
// error that becomes the rejection's text.
// The service's own canonical executable is resolved once per check, when the
// first peer executable is known (`self` keeps it).
pvk_common::Status check_process(PeerFacts& facts, pid_t pid, std::string_view postfix,
                                 std::optional<std::string>& self) {
  auto peer_exe = peer_executable_path(pid);
  if (!peer_exe) return std::move(peer_exe).error();
  if (!self) {
    auto raw_self = facts.current_executable();
    if (!raw_self) return Error(fmt::format("Failed to resolve current executable path: {}", raw_self.error()));
    auto canon = canonicalize(*raw_self);
    if (!canon) {
      return Error(fmt::format("Failed to canonicalize current executable path '{}': {}", lossy_utf8(*raw_self),
                               canon.error()));
    }
    self = std::move(*canon);
  }
  if (is_same_file(*peer_exe, *self)) return pvk_common::ok();
  if (postfix == "_service") {
    auto peer_dir = parent_dir(*peer_exe);
    auto self_dir = parent_dir(*self);
    if (peer_dir && self_dir && is_same_file(*peer_dir, *self_dir)) {
      const std::string app = pvk_common::config::app_name();
      if (named_like_app(*peer_exe, app) && named_like_app(*self, app)) return pvk_common::ok();
    }
  }
  return Error(fmt::format("Peer executable path mismatch on ipc channel '{}': peer_pid={}, peer_exe='{}', current_exe='{}'",
                           postfix, pid, *peer_exe, *self));
}

// Acceptance, or the error that becomes the rejection's text. The pid the kernel
// recorded at connect time is checked first; then every process that holds the
// peer end, so that a peer which execs an admitted program after connecting, or
// hands its connection to another process, is refused.
pvk_common::Status check_executable(PeerFacts& facts, int fd, std::optional<pid_t> pid, std::string_view postfix) {
  if (!pid) return Error(fmt::format("Failed to resolve peer pid on ipc channel '{}'", postfix));
  std::optional<std::string> self;
  if (auto st = check_process(facts, *pid, postfix, self); !st) return st;
  auto holders = facts.peer_holders(fd);
  if (!holders) {
    if (out_of_resources(holders.error())) return std::move(holders).error();
    return Error(fmt::format("Failed to resolve the holders of the peer socket on ipc channel '{}': {}", postfix,
                             holders.error()));
  }
  for (pid_t holder : *holders) {
    if (auto st = check_process(facts, holder, postfix, self); !st) return st;
  }
  return pvk_common::ok();
}

}  // namespace

sys::PeerCred PeerFacts::peer(int fd) { return sys::peer_cred(fd); }
std::optional<uid_t> PeerFacts::console_owner() { return sys::console_owner(); }
Result<std::string> PeerFacts::process_executable(pid_t pid) { return sys::process_executable(pid); }
Result<std::string> PeerFacts::current_executable() { return sys::current_executable(); }
Result<std::vector<pid_t>> PeerFacts::peer_holders(int fd) { return sys::peer_end_holders(fd); }

sys::Replaceable<PeerFacts>& peer_facts() {
  static sys::Replaceable<PeerFacts> slot(std::make_shared<PeerFacts>());
  return slot;
}

Result<std::string> peer_executable_path(int32_t pid) {
  auto raw = peer_facts().get()->process_executable(pid);
  if (!raw || raw->empty()) return Error(fmt::format("Failed to query peer process path from pid {}", pid));
  std::string path = lossy_utf8(std::string_view(*raw).substr(0, 4096));
  auto canon = canonicalize(path);
  if (!canon) return Error(fmt::format("Failed to canonicalize peer executable path '{}': {}", path, canon.error()));
  return canon;
}

bool is_same_file(std::string_view a, std::string_view b) {
  if (components(a) == components(b)) return true;
  std::string sa(a), sb(b);
  if (sa.find('\0') != std::string::npos || sb.find('\0') != std::string::npos) return false;
  struct stat x {}, y {};
  if (::stat(sa.c_str(), &x) != 0 || ::stat(sb.c_str(), &y) != 0) return false;
  return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

Verdict authorize_peer(int fd, std::string_view postfix) {
  // The descriptor belongs to the accepted connection; an invalid one is a bug.
  if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) std::abort();
  auto facts = peer_facts().get();
  const sys::PeerCred cred = facts->peer(fd);
  const std::optional<uid_t> active = facts->console_owner();

  const bool uid_ok = cred.uid && (*cred.uid == 0 || (active && *cred.uid == *active));
  if (!uid_ok) {
    QX_WARN_THROTTLED(5, kTarget,
                      "Rejected unauthorized connection on protected service-scoped IPC channel: postfix={}, "
                      "peer_uid={}, active_uid={}",
                      postfix, some(cred.uid), some(active));
    return Verdict::Reject;
  }
  if (auto st = check_executable(*facts, fd, cred.pid, postfix); !st) {
    // Out of descriptors: nothing is known about the peer; the caller backs off.
    if (out_of_resources(st.error())) return Verdict::Unavailable;
    // Throttled like the uid rejection: a peer that may connect at will must not
    // flood the log until rotation deletes its history.
    QX_WARN_THROTTLED(5, kTarget,
            "Rejected unauthorized connection on protected service-scoped IPC channel due to executable mismatch: "
            "postfix={}, peer_pid={}, err={}",
            postfix, some(cred.pid), st.error());
    return Verdict::Reject;
  }
  return Verdict::Accept;
}

}  // namespace libquendrix::ipc::auth
