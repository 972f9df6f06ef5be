#include "src/ipc/endpoint/ipc_auth.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/log/throttle.h"
#include "libs/sys/console.h"
#include "libs/sys/process.h"
#include "src/ipc/endpoint/exec_log.h"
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
// identity, each watched for execs from now on (a file that cannot be watched
// is no sibling). Entries are not followed: a link in the folder names a file
// elsewhere, which is no sibling. A file deleted or replaced since a process
// started it is no longer in the folder, so that process runs no sibling.
Result<std::vector<sys::FileId>> sibling_files(const std::string& dir, const std::string& app) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return Error::from_errno(errno);
  const int fd = ::dirfd(d.get());
  std::vector<sys::FileId> out;
  while (dirent* e = ::readdir(d.get())) {
    if (!named_like_app(e->d_name, app)) continue;
    if (auto id = exec_log().watch(fd, e->d_name)) out.push_back(*id);
  }
  return out;
}

// Whether a folder is as it was: the same folder, with no entry added, removed
// or renamed since (each changes its modification and change times).
bool same_folder_state(const struct stat& a, const struct stat& b) {
  auto same_time = [](const timespec& x, const timespec& y) { return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec; };
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && same_time(a.st_mtim, b.st_mtim) &&
         same_time(a.st_ctim, b.st_ctim);
}

// The folder of a file path, "." for a bare name.
std::optional<std::string> folder_of(const std::string& path) {
  auto dir = parent_dir(path);
  if (dir && dir->empty()) return std::string(".");
  return dir;
}

// Whether `image` is a sibling file in `dir`, given the folder's stat taken now
// (`folder`; taken here when null). The folder's listing is read again only
// when the folder changed, so a request costs no call here.
Result<bool> is_sibling_image(const std::string& dir, const sys::FileId& image, const std::string& app,
                              const struct stat* folder) {
  struct stat st {};
  if (folder) {
    st = *folder;
  } else if (::stat(dir.c_str(), &st) != 0) {
    return Error::from_errno(errno);
  }
  struct Cached {
    std::string dir, app;
    struct stat st {};
    std::vector<sys::FileId> files;
  };
  static std::mutex mu;
  static std::optional<Cached> cached;
  std::lock_guard lock(mu);
  if (!cached || cached->dir != dir || cached->app != app || !same_folder_state(cached->st, st)) {
    auto files = sibling_files(dir, app);
    if (!files) return std::move(files).error();
    cached = Cached{dir, app, st, std::move(*files)};
  }
  return std::find(cached->files.begin(), cached->files.end(), image) != cached->files.end();
}

// Where the service's own executable is: its canonical path, the path's folder
// and file name.
struct Place {
  explicit Place(std::string p) : path(std::move(p)), folder(folder_of(path)), name(file_name(path)) {}
  std::string path;
  std::optional<std::string> folder;
  std::optional<std::string> name;
};

// The service's own executable, with the stat of its folder taken during this
// call when there is one.
struct Self {
  std::shared_ptr<const Place> place;
  std::optional<struct stat> folder;
};

// The service's own executable, following a moved bundle. The name the system
// reports for it is read again only when the folder that held it changed: the
// executable cannot leave that folder, or be renamed in it, without changing
// the folder's times, and no folder above it can move without the folder's path
// then naming no folder or another one. So one stat of the folder, which the
// sibling check needs anyway, stands for reading the name. The folder is
// stat'd before the name is read, so a change between the two is seen at the
// next call.
Result<Self> canonical_self(PeerFacts& facts) {
  static std::mutex mu;
  static const PeerFacts* of = nullptr;
  static std::string last_raw;
  static std::shared_ptr<const Place> last;
  static std::optional<struct stat> kept;  // of last's folder, taken before the name was read
  std::lock_guard lock(mu);
  if (kept && of == &facts) {
    struct stat st {};
    if (::stat(last->folder->c_str(), &st) == 0 && same_folder_state(st, *kept)) return Self{last, st};
  }
  kept.reset();
  // A folder that changes between its stat and the read of the name is stat'd
  // again; after a few rounds the name is used without keeping it.
  for (int round = 0; round < 3; ++round) {
    std::optional<std::string> folder;
    std::optional<struct stat> before;
    if (of == &facts && last) {
      folder = last->folder;
      struct stat st {};
      if (folder && ::stat(folder->c_str(), &st) == 0) before = st;
    }
    auto raw = facts.current_executable();
    if (!raw) return Error(fmt::format("Failed to resolve current executable path: {}", raw.error()));
    if (of != &facts || !last || last_raw != *raw) {
      auto canon = canonicalize(*raw);
      if (!canon) {
        return Error(fmt::format("Failed to canonicalize current executable path '{}': {}", lossy_utf8(*raw),
                                 canon.error()));
      }
      of = &facts;
      last_raw = *raw;
      last = std::make_shared<const Place>(std::move(*canon));
    }
    if (before && last->folder == folder) {
      kept = before;
      return Self{last, before};
    }
  }
  return Self{last, std::nullopt};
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
// channel, given the service's own executable (`self`, `own`) as found after the
// image was read. Executables are compared by the identity of the running image,
// never by path: the service's own image, or on "_service" a sibling file of the
// service's folder named like the application.
pvk_common::Status judge_image(PeerFacts& facts, pid_t pid, std::string_view postfix, const sys::FileId& image,
                               const Result<Self>& self, const Result<sys::FileId>& own) {
  if (!self) return self.error();
  if (!own) return Error(fmt::format("Failed to resolve current executable path: {}", own.error()));
  if (image == *own) return pvk_common::ok();
  if (postfix == "_service") {
    const std::string app = pvk_common::config::app_name();
    const Place& place = *self->place;
    if (place.folder && name_like_app(place.name, app)) {
      auto sibling = is_sibling_image(*place.folder, image, app, self->folder ? &*self->folder : nullptr);
      if (!sibling && out_of_resources(sibling.error())) return std::move(sibling).error();
      if (sibling && *sibling) return pvk_common::ok();
    }
  }
  return Error(fmt::format("Peer executable path mismatch on ipc channel '{}': peer_pid={}, peer_exe='{}', current_exe='{}'",
                           postfix, pid, peer_exe_text(facts, pid), self->place->path));
}

// Whether the process `pid` runs an executable admitted on the channel, or the
// error that becomes the rejection's text: its program is read first, then the
// service's own.
pvk_common::Status check_executable(PeerFacts& facts, std::optional<pid_t> pid, std::string_view postfix) {
  if (!pid) return Error(fmt::format("Failed to resolve peer pid on ipc channel '{}'", postfix));
  auto image = facts.process_image(*pid);
  if (!image) return image_error(*pid, std::move(image).error());
  const auto self = canonical_self(facts);
  return judge_image(facts, *pid, postfix, *image, self, facts.own_image());
}

// The owner of the console, asked at most once per 10 ms: a flood of peers of
// other users is refused with one system call fewer each, and a change of the
// console's owner is seen within 10 ms.
std::optional<uid_t> recent_console_owner(PeerFacts& facts) {
  using Clock = std::chrono::steady_clock;
  static std::mutex mu;
  static const PeerFacts* asked = nullptr;
  static Clock::time_point at;
  static std::optional<uid_t> owner;
  const auto now = Clock::now();
  std::lock_guard lock(mu);
  if (asked != &facts || now - at >= std::chrono::milliseconds(10)) {
    owner = facts.console_owner();
    asked = &facts;
    at = now;
  }
  return owner;
}

// The uid rule for the process `cred` names (logged when it refuses).
bool uid_allowed(PeerFacts& facts, const sys::PeerCred& cred, std::string_view postfix) {
  // Root passes without asking who owns the console.
  const std::optional<uid_t> active = cred.uid == uid_t(0) ? std::nullopt : recent_console_owner(facts);
  const bool uid_ok = cred.uid && (*cred.uid == 0 || (active && *cred.uid == *active));
  if (!uid_ok) {
    QX_WARN_THROTTLED(5, kTarget,
                      "Rejected unauthorized connection on protected service-scoped IPC channel: postfix={}, "
                      "peer_uid={}, active_uid={}",
                      postfix, some(cred.uid), some(active));
  }
  return uid_ok;
}

// The verdict on a process whose executable was found as `st` says, which must
// not have started an executable since the counter of the exec log showed
// `since`: the log is read now when `read_log`, else it was read after the
// executable. `exec_refused` tells whether the log refused it.
Verdict conclude(pvk_common::Status st, const sys::PeerCred& cred, std::string_view postfix, uint64_t since,
                 bool read_log, bool* exec_refused = nullptr) {
  if (st && exec_log().active()) {
    // The program was read first, the events now: an exec that led to the
    // program seen is among the events.
    if (read_log) exec_log().read();
    if (exec_log().execd_since(*cred.pid, since)) {
      st = Error(fmt::format("Peer process {} started an executable after its connection was made on ipc channel '{}'",
                             *cred.pid, postfix));
      if (exec_refused) *exec_refused = true;
    }
  }
  if (!st) {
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
  return Verdict::Accept;
}

// The uid rule, then the executable rule, for the process `cred` names.
Verdict decide(PeerFacts& facts, const sys::PeerCred& cred, std::string_view postfix, uint64_t since) {
  if (!uid_allowed(facts, cred, postfix)) return Verdict::Reject;
  return conclude(check_executable(facts, cred.pid, postfix), cred, postfix, since, /*read_log=*/true);
}

}  // namespace

sys::PeerCred PeerFacts::peer(int fd) { return sys::peer_cred(fd); }
std::optional<uid_t> PeerFacts::console_owner() { return sys::console_owner(); }
Result<std::string> PeerFacts::process_executable(pid_t pid) { return sys::process_executable(pid); }
Result<std::string> PeerFacts::current_executable() { return sys::current_executable(); }
Result<sys::FileId> PeerFacts::process_image(pid_t pid) { return sys::process_image(pid); }
Result<sys::FileId> PeerFacts::writer_image(pid_t pid) { return sys::kept_process_image(pid); }
Result<sys::FileId> PeerFacts::own_image() { return sys::own_image(); }
Result<std::unique_ptr<sys::ProcessEvents>> PeerFacts::process_events() { return sys::ProcessEvents::open(); }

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

Verdict authorize_peer(int fd, std::string_view postfix, uint64_t since) {
  auto facts = peer_facts().get();
  const sys::PeerCred cred = facts->peer(fd);
  // The descriptor belongs to the accepted connection; an invalid one is a bug.
  // (Asked only when the query failed: a refusal costs as few calls as it can.)
  if (!cred.uid && ::fcntl(fd, F_GETFD) < 0 && errno == EBADF) std::abort();
  return decide(*facts, cred, postfix, since);
}

// What kept verdicts rest on besides the writer's own program: the facts
// asked, the service's own executable and its folder as they were when the
// verdicts were made. A change of any drops them all.
struct Basis {
  std::shared_ptr<const Place> place;
  struct stat folder {};
  sys::FileId own;
  std::string app;
  bool same(const Basis& o) const {
    return place == o.place && same_folder_state(folder, o.folder) && own == o.own && app == o.app;
  }
};

struct WriterChecks::State {
  std::shared_ptr<PeerFacts> facts;  // whose events these are; kept alive so it is not mistaken for another
  std::unique_ptr<sys::ProcessEvents> events;
  std::optional<Basis> basis;
  // Writers whose program was accepted, with the channel's postfix, while no
  // event of theirs has been read since their program was read.
  std::unordered_map<pid_t, std::string> accepted;
  sys::ProcessEvents::Events scratch;

  bool kept(const sys::PeerCred& cred, std::string_view postfix) const {
    if (!cred.pid) return false;
    auto it = accepted.find(*cred.pid);
    return it != accepted.end() && it->second == postfix;
  }
};

namespace {

// A bound on the writers remembered; past it they are all forgotten (each is
// then judged afresh once).
constexpr size_t kMaxKeptWriters = 4096;

// Said once per process, whichever server finds it first.
void say_once(std::atomic<bool>& said, const std::string& line) {
  if (!said.exchange(true)) QX_WARN(kTarget, "{}", line);
}
std::atomic<bool> said_unavailable{false}, said_failed{false};

}  // namespace

WriterChecks::WriterChecks() : s_(std::make_unique<State>()) {}
WriterChecks::~WriterChecks() = default;

void WriterChecks::note(Request& request) {
  State& s = *s_;
  auto facts = peer_facts().get();
  const bool same_facts = facts == s.facts;
  for (Writer& w : request.writers) {
    if (!w.cred.pid) continue;
    if (same_facts && s.kept(w.cred, request.postfix)) continue;
    w.image = facts->writer_image(*w.cred.pid);
  }
}

void WriterChecks::decide(std::span<Request* const> turn) {
  State& s = *s_;
  auto facts = peer_facts().get();
  // Verdicts are kept only from programs read after the events were asked
  // for, and while no event that could concern them has been missed.
  bool store = true;
  if (facts != s.facts) {
    s.facts = facts;
    s.accepted.clear();
    s.basis.reset();
    auto events = facts->process_events();
    if (events) {
      s.events = std::move(*events);
    } else {
      s.events.reset();
      say_once(said_unavailable, fmt::format("Process events unavailable ({}): the writer of every request is checked "
                                             "afresh",
                                             events.error()));
    }
    store = false;
  }
  // Which of the two event queues hold anything, asked with one call after
  // every request of the turn and its writer's program were read: a queue found
  // empty would have given nothing to a read. (A queue that cannot be asked
  // about is read.)
  pollfd queues[2] = {{s.events ? s.events->fd() : -1, POLLIN, 0}, {exec_log().fd(), POLLIN, 0}};
  const bool polled = (queues[0].fd >= 0 || queues[1].fd >= 0) && ::poll(queues, 2, 0) >= 0;
  auto waiting = [&](const pollfd& q) { return q.fd < 0 || !polled || q.revents != 0; };
  // The process events: each exec or exit of a writer before it wrote is
  // among them.
  std::vector<pid_t>& changed = s.scratch.changed;
  changed.clear();
  if (s.events && waiting(queues[0])) {
    s.scratch.lost = s.scratch.failed = false;
    s.events->read(s.scratch);
    if (s.scratch.failed) {
      s.events.reset();
      say_once(said_failed, "Process events failed: the writer of every request is checked afresh from now on");
    }
    if (s.scratch.lost) {
      s.accepted.clear();
      store = false;
    }
    for (pid_t pid : changed) s.accepted.erase(pid);
  }
  if (!s.events) {
    s.accepted.clear();
    store = false;
  }
  // The programs of writers no kept verdict answers for now are read, then the
  // service's own executable and folder: when those changed, every verdict is
  // dropped and the writers that relied on one are read too.
  Result<Self> self = Error("not read");
  Result<sys::FileId> own = Error("not read");
  bool read_late = false;  // programs read after the exec log's queue was asked about
  for (;;) {
    for (Request* r : turn) {
      for (Writer& w : r->writers) {
        if (w.cred.pid && !w.image && !s.kept(w.cred, r->postfix)) {
          w.image = facts->writer_image(*w.cred.pid);
          read_late = true;
        }
      }
    }
    self = canonical_self(*facts);
    own = facts->own_image();
    std::optional<Basis> now;
    if (self && self->folder && own) now = Basis{self->place, *self->folder, *own, pvk_common::config::app_name()};
    const bool same = now && s.basis && now->same(*s.basis);
    s.basis = std::move(now);
    if (!s.basis) store = false;
    if (same || s.accepted.empty()) break;
    s.accepted.clear();
  }
  // The exec log after the programs: an exec that led to a program seen is
  // among its events.
  if (exec_log().active() && (read_late || waiting(queues[1]))) exec_log().read();
  bool exec_refused = false;
  for (Request* r : turn) {
    r->heard = !r->writers.empty();
    for (Writer& w : r->writers) {
      Verdict v = Verdict::Reject;
      if (w.cred.pid && uid_allowed(*facts, w.cred, r->postfix)) {
        pvk_common::Status st = pvk_common::ok();
        if (w.image) {
          st = *w.image ? judge_image(*facts, *w.cred.pid, r->postfix, **w.image, self, own)
                        : pvk_common::Status(image_error(*w.cred.pid, w.image->error()));
        }
        v = conclude(std::move(st), w.cred, r->postfix, r->since, /*read_log=*/false, &exec_refused);
      }
      if (v != Verdict::Accept) {
        if (w.cred.pid) s.accepted.erase(*w.cred.pid);
        r->heard = false;
        break;
      }
      // A verdict from a program read before an event of the writer that was
      // read in this turn would outlive the event: not kept.
      if (store && w.image && std::find(changed.begin(), changed.end(), *w.cred.pid) == changed.end())
        s.accepted.insert_or_assign(*w.cred.pid, r->postfix);
    }
  }
  if (exec_refused || s.accepted.size() > kMaxKeptWriters) s.accepted.clear();
}

void watch_admitted_executables(std::string_view postfix) {
  (void)exec_log().watch_own_image();
  if (postfix != "_service") return;
  auto facts = peer_facts().get();
  auto self = canonical_self(*facts);
  if (!self) return;
  const std::string app = pvk_common::config::app_name();
  auto dir = self->place->folder;
  if (!dir || !name_like_app(self->place->name, app)) return;
  // The folder first: a sibling added later is watched from the start through
  // it. Reading the siblings then watches each file itself.
  const std::string& folder = *dir;
  if (auto st = exec_log().watch_folder(folder); !st)
    QX_WARN(kTarget, "Failed to watch '{}' for started executables: {}", folder, st.error());
  (void)is_sibling_image(folder, sys::FileId{}, app, nullptr);
}

bool runs_file(pid_t pid, const std::string& path) {
  auto image = peer_facts().get()->process_image(pid);
  struct stat st {};
  if (!image || path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return false;
  return *image == sys::FileId{st.st_dev, st.st_ino};
}

}  // namespace libquendrix::ipc::auth
