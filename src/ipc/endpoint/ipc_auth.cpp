#include "src/ipc/endpoint/ipc_auth.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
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

// Whether a file name (as file_name gives it) is the application's or "service".
bool name_like_app(const std::optional<std::string>& name, const std::string& app) {
  if (!name) return false;
  std::string n = lossy_utf8(*name);
  return eq_ignore_ascii_case(n, lossy_utf8(app)) || eq_ignore_ascii_case(n, "service");
}

bool named_like_app(const std::string& path, const std::string& app) { return name_like_app(file_name(path), app); }

bool out_of_resources(const Error& e) {
  const int err = e.os_error();
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The regular files in `dir` named like the application or "service", by
// identity. Entries are not followed: a link in the folder names a file
// elsewhere, which is no sibling. A file deleted or replaced since a process
// started it is no longer in the folder, so that process runs no sibling.
Result<std::vector<sys::FileId>> sibling_files(const std::string& dir, const std::string& app) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return Error::from_errno(errno);
  const int fd = ::dirfd(d.get());
  std::vector<sys::FileId> out;
  while (dirent* e = ::readdir(d.get())) {
    if (!named_like_app(e->d_name, app)) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      out.push_back(sys::FileId{st.st_dev, st.st_ino});
  }
  return out;
}

// The folder of a file path, "." for a bare name.
std::optional<std::string> folder_of(const std::string& path) {
  auto dir = parent_dir(path);
  if (dir && dir->empty()) return std::string(".");
  return dir;
}

// Where the service's own executable is: its canonical path, the path's folder
// and file name.
struct Place {
  explicit Place(std::string p) : path(std::move(p)), folder(folder_of(path)), name(file_name(path)) {}
  std::string path;
  std::optional<std::string> folder;
  std::optional<std::string> name;
};

// The service's own executable, where it is now (a bundle may have moved), and
// the files beside it that are admitted on "_service", read once per decision
// and only when a peer runs another file than the service's own.
struct Self {
  Result<Place> place = Error("not read");
  Result<sys::FileId> own = Error("not read");
  std::optional<Result<std::vector<sys::FileId>>> siblings;
};

Result<Place> canonical_self(PeerFacts& facts) {
  auto raw = facts.current_executable();
  if (!raw) return Error(fmt::format("Failed to resolve current executable path: {}", raw.error()));
  auto canon = canonicalize(*raw);
  if (!canon)
    return Error(fmt::format("Failed to canonicalize current executable path '{}': {}", lossy_utf8(*raw), canon.error()));
  return Place(std::move(*canon));
}

Self read_self(PeerFacts& facts) {
  Self self;
  self.place = canonical_self(facts);
  self.own = facts.own_image();
  return self;
}

// The text a mismatch names the peer's executable by: its canonical path when
// there is one, else the name the system reports (only for the log).
std::string peer_exe_text(PeerFacts& facts, pid_t pid) {
  if (auto canon = peer_executable_path(pid)) return *canon;
  auto raw = facts.process_executable(pid);
  return raw ? lossy_utf8(*raw) : std::string("?");
}

// Why the program of the process `pid` could not be read, as the rejection's
// text (or the out-of-resources error itself).
Error image_error(pid_t pid, Error e) {
  if (out_of_resources(e)) return e;
  // A process that is gone; otherwise the reason is worth the log.
  if (e.os_error() != 0) return Error(fmt::format("Failed to query peer process path from pid {}", pid));
  return Error(fmt::format("Failed to query peer process path from pid {}: {}", pid, e));
}

// Whether `image`, the program the process `pid` runs, is admitted on the
// channel, given the service's own executable (`self`) as found after the
// image was read. Executables are compared by the identity of the running image,
// never by path: the service's own image, or on "_service" a file of the
// service's folder named like the application.
pvk_common::Status judge_image(PeerFacts& facts, pid_t pid, std::string_view postfix, const sys::FileId& image,
                               Self& self) {
  if (!self.place) return self.place.error();
  if (!self.own) return Error(fmt::format("Failed to resolve current executable path: {}", self.own.error()));
  if (image == *self.own) return pvk_common::ok();
  const Place& place = *self.place;
  if (postfix == "_service") {
    const std::string app = pvk_common::config::app_name();
    if (place.folder && name_like_app(place.name, app)) {
      if (!self.siblings) self.siblings = sibling_files(*place.folder, app);
      const auto& siblings = *self.siblings;
      if (!siblings && out_of_resources(siblings.error())) return siblings.error();
      if (siblings && std::find(siblings->begin(), siblings->end(), image) != siblings->end()) return pvk_common::ok();
    }
  }
  return Error(fmt::format("Peer executable path mismatch on ipc channel '{}': peer_pid={}, peer_exe='{}', current_exe='{}'",
                           postfix, pid, peer_exe_text(facts, pid), place.path));
}

// Whether the process `pid` runs an executable admitted on the channel, or the
// error that becomes the rejection's text: its program is read first, then the
// service's own.
pvk_common::Status check_executable(PeerFacts& facts, std::optional<pid_t> pid, std::string_view postfix) {
  if (!pid) return Error(fmt::format("Failed to resolve peer pid on ipc channel '{}'", postfix));
  auto image = facts.process_image(*pid);
  if (!image) return image_error(*pid, std::move(image).error());
  Self self = read_self(facts);
  return judge_image(facts, *pid, postfix, *image, self);
}

// The uid rule for the process `cred` names (logged when it refuses).
bool uid_allowed(PeerFacts& facts, const sys::PeerCred& cred, std::string_view postfix) {
  // Root passes without asking who owns the console.
  const std::optional<uid_t> active = cred.uid == uid_t(0) ? std::nullopt : facts.console_owner();
  const bool uid_ok = cred.uid && (*cred.uid == 0 || (active && *cred.uid == *active));
  if (!uid_ok) {
    QX_WARN_THROTTLED(5, kTarget,
                      "Rejected unauthorized connection on protected service-scoped IPC channel: postfix={}, "
                      "peer_uid={}, active_uid={}",
                      postfix, some(cred.uid), some(active));
  }
  return uid_ok;
}

// The verdict on a process whose executable was found as `st` says.
Verdict conclude(const pvk_common::Status& st, const sys::PeerCred& cred, std::string_view postfix) {
  if (st) return Verdict::Accept;
  // Out of descriptors: nothing is known about the peer; the caller backs off.
  if (out_of_resources(st.error())) return Verdict::Unavailable;
  // Throttled like the uid rejection: a peer that may connect at will must not
  // flood the log until rotation deletes its history.
  QX_WARN_THROTTLED(5, kTarget,
                    "Rejected unauthorized connection on protected service-scoped IPC channel due to executable "
                    "mismatch: postfix={}, peer_pid={}, err={}",
                    postfix, some(cred.pid), st.error());
  return Verdict::Reject;
}

}  // namespace

sys::PeerCred PeerFacts::peer(int fd) { return sys::peer_cred(fd); }
std::optional<uid_t> PeerFacts::console_owner() { return sys::console_owner(); }
Result<std::string> PeerFacts::process_executable(pid_t pid) { return sys::process_executable(pid); }
Result<std::string> PeerFacts::current_executable() { return sys::current_executable(); }
Result<sys::FileId> PeerFacts::process_image(pid_t pid) { return sys::process_image(pid); }
Result<sys::FileId> PeerFacts::writer_image(pid_t pid) { return sys::kept_process_image(pid); }
Result<sys::FileId> PeerFacts::own_image() { return sys::own_image(); }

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
  auto facts = peer_facts().get();
  const sys::PeerCred cred = facts->peer(fd);
  // The descriptor belongs to the accepted connection; an invalid one is a bug.
  // (Asked only when the query failed: a refusal costs as few calls as it can.)
  if (!cred.uid && ::fcntl(fd, F_GETFD) < 0 && errno == EBADF) std::abort();
  // The uid rule first, from the credentials alone: a peer of another user is
  // refused without a look at its process.
  if (!uid_allowed(*facts, cred, postfix)) return Verdict::Reject;
  return conclude(check_executable(*facts, cred.pid, postfix), cred, postfix);
}

void WriterChecks::note(Request& request) {
  auto facts = peer_facts().get();
  for (Writer& w : request.writers) {
    if (w.cred.pid) w.image = facts->writer_image(*w.cred.pid);
  }
}

void WriterChecks::decide(std::span<Request* const> turn) {
  auto facts = peer_facts().get();
  // The service's own executable after every writer's program was read, once
  // for the turn.
  Self self = read_self(*facts);
  for (Request* r : turn) {
    r->heard = !r->writers.empty();
    for (Writer& w : r->writers) {
      Verdict v = Verdict::Reject;
      if (w.cred.pid && uid_allowed(*facts, w.cred, r->postfix)) {
        const pvk_common::Status st = !w.image    ? pvk_common::Status(image_error(*w.cred.pid, Error("not read")))
                                      : *w.image ? judge_image(*facts, *w.cred.pid, r->postfix, **w.image, self)
                                                 : pvk_common::Status(image_error(*w.cred.pid, w.image->error()));
        v = conclude(st, w.cred, r->postfix);
      }
      if (v != Verdict::Accept) {
        r->heard = false;
        break;
      }
    }
  }
}

bool runs_file(pid_t pid, const std::string& path) {
  auto image = peer_facts().get()->process_image(pid);
  struct stat st {};
  if (!image || path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return false;
  return *image == sys::FileId{st.st_dev, st.st_ino};
}

}  // namespace libquendrix::ipc::auth
