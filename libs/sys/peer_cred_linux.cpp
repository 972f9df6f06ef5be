#include "libs/sys/peer_cred.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "libs/sys/unique_fd.h"

namespace sys {

namespace {

using pvk_common::Error;

pvk_common::Result<FileId> stat_at(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, 0) != 0) return Error::from_errno(errno);
  return FileId{st.st_dev, st.st_ino};
}

}  // namespace

PeerCred peer_cred(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return {};
  PeerCred out;
  out.uid = cred.uid;
  if (cred.pid > 0) out.pid = cred.pid;
  return out;
}

std::optional<uid_t> peer_uid(int fd) { return peer_cred(fd).uid; }

int enable_sender_credentials(int listener) {
  int on = 1;
  return ::setsockopt(listener, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
}

ssize_t recv_with_sender(int fd, void* buf, size_t len, PeerCred& sender) {
  sender = {};
  iovec iov{buf, len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // The kernel ends a stream read where the writer's credentials change, so the
  // bytes returned all come from the one writer reported with them.
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n <= 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS || c->cmsg_len < CMSG_LEN(sizeof(ucred)))
      continue;
    ucred cred{};
    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
    // Bytes written without credentials read as pid 0: no writer is known.
    if (cred.pid > 0) {
      sender.pid = cred.pid;
      sender.uid = cred.uid;
    }
  }
  return n;
}

namespace {

// The /proc directory of a process of our pid namespace: its facts are read
// through it, so they all belong to the one process even if the pid is reused
// meanwhile (the reads then fail).
pvk_common::Result<UniqueFd> open_process_dir(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  UniqueFd proc(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return Error::from_errno(errno);
  auto ns = stat_at(proc.get(), "ns/pid");
  if (!ns) return std::move(ns).error();
  // A process's own pid namespace never changes (setns and unshare affect only
  // its children), so it is looked up once.
  static const pvk_common::Result<FileId> own_ns = stat_at(AT_FDCWD, "/proc/self/ns/pid");
  if (!own_ns) return own_ns.error();
  if (*ns != *own_ns) return Error(fmt::format("process {} lives in another pid namespace", pid));
  return proc;
}

bool out_of_descriptors(const Error& e) { return e.os_error() == EMFILE || e.os_error() == ENFILE; }

// The /proc directories of the processes asked about last, kept open. While a
// process lives, its pid names no other process, so a directory kept from an
// earlier question answers for the pid as a fresh one would: a read through it
// gives what a fresh open would give, and one that fails (the process ended,
// or is a zombie) is answered by a fresh open instead. A process's pid
// namespace never changes, so the one check made at the open stays true.
class ProcessDirs {
 public:
  pvk_common::Result<FileId> image(pid_t pid) {
    std::lock_guard lock(mu_);
    for (auto& slot : slots_) {
      if (slot.pid != pid || !slot.dir) continue;
      if (auto exe = stat_at(slot.dir.get(), "exe")) return exe;
      slot = {};
      break;
    }
    auto dir = open_process_dir(pid);
    if (!dir && out_of_descriptors(dir.error())) {
      // The kept directories give their descriptors back before the check fails.
      for (auto& slot : slots_) slot = {};
      dir = open_process_dir(pid);
    }
    if (!dir) return std::move(dir).error();
    auto exe = stat_at(dir->get(), "exe");
    if (exe) slots_[next_++ % slots_.size()] = {pid, std::move(*dir)};
    return exe;
  }

 private:
  struct Slot {
    pid_t pid = 0;
    UniqueFd dir;
  };
  std::mutex mu_;
  std::array<Slot, 16> slots_;
  size_t next_ = 0;
};

}  // namespace

pvk_common::Result<FileId> process_image(pid_t pid) {
  if (pid <= 0) return Error::from_errno(ESRCH);
  auto dir = open_process_dir(pid);
  if (!dir) return std::move(dir).error();
  return stat_at(dir->get(), "exe");
}

pvk_common::Result<FileId> kept_process_image(pid_t pid) {
  if (pid <= 0) return Error::from_errno(ESRCH);
  static ProcessDirs dirs;
  return dirs.image(pid);
}

// The file a process runs changes only through execve, which replaces the
// process with all it knew, or PR_SET_MM_EXE_FILE, which this program never
// calls: the first answer stays true for the life of the process.
pvk_common::Result<FileId> own_image() {
  static std::mutex mu;
  static std::optional<FileId> known;
  std::lock_guard lock(mu);
  if (known) return *known;
  auto id = stat_at(AT_FDCWD, "/proc/self/exe");
  if (id) known = *id;
  return id;
}

}  // namespace sys
