#include "libs/sys/peer_cred.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

pvk_common::Result<FileId> process_image(pid_t pid) {
  if (pid <= 0) return Error::from_errno(ESRCH);
  // One directory descriptor for every fact: it stays bound to this process even
  // if the pid is reused meanwhile (the reads then fail).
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
  return stat_at(proc.get(), "exe");
}

pvk_common::Result<FileId> own_image() { return stat_at(AT_FDCWD, "/proc/self/exe"); }

}  // namespace sys
