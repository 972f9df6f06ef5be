#include "libs/sys/peer_cred.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace sys {

namespace {

using pvk_common::Error;

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

std::optional<pid_t> parse_pid(const char* name) {
  pid_t pid = 0;
  const char* end = name + std::strlen(name);
  auto [p, ec] = std::from_chars(name, end, pid);
  if (ec != std::errc() || p != end || pid <= 0) return std::nullopt;
  return pid;
}

// Whether one of the process's descriptors is the socket whose link text is
// `want`. A process that is gone or whose table this process may not read holds
// nothing that can be seen; running out of descriptors is an error.
pvk_common::Result<bool> holds(int proc_dir, const char* pid_name, std::string_view want) {
  char rel[300];
  std::snprintf(rel, sizeof rel, "%s/fd", pid_name);
  auto gone_or_error = [](int err) -> pvk_common::Result<bool> {
    if (err == EMFILE || err == ENFILE || err == ENOMEM) return Error::from_errno(err);
    return false;  // the process ended meanwhile (ENOENT, ESRCH) or is not ours to read (EACCES)
  };
  int fd_dir = ::openat(proc_dir, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_dir < 0) return gone_or_error(errno);
  Dir d(::fdopendir(fd_dir));
  if (!d) {
    int err = errno;
    ::close(fd_dir);
    return gone_or_error(err);
  }
  char link[64];
  while (dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(d.get()), e->d_name, link, sizeof link);
    if (n == ssize_t(want.size()) && std::memcmp(link, want.data(), want.size()) == 0) return true;
  }
  return false;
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

namespace {

// The inode of the other end of the connected local socket `fd` (sock_diag
// UNIX_DIAG_PEER). Fails when the kernel does not report one.
pvk_common::Result<ino_t> peer_socket_inode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno);
  if (!S_ISSOCK(st.st_mode)) return Error::from_errno(ENOTSOCK);

  Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return Error::from_errno(errno, "socket diagnostics unavailable");
  struct {
    nlmsghdr nlh;
    unix_diag_req req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = AF_UNIX;
  msg.req.udiag_states = ~0u;
  msg.req.udiag_ino = static_cast<uint32_t>(st.st_ino);
  msg.req.udiag_show = UDIAG_SHOW_PEER;
  msg.req.udiag_cookie[0] = msg.req.udiag_cookie[1] = ~0u;  // no cookie: look up by inode
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return Error::from_errno(errno, "socket diagnostics request failed");

  // The kernel answers an exact lookup with one datagram: the socket's record, or an error.
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::from_errno(errno, "socket diagnostics reply failed");
  size_t left = size_t(n);
  for (const char* at = buf; left >= sizeof(nlmsghdr);) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(at);
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) break;
    if (h->nlmsg_type == NLMSG_ERROR) {
      int code = 0;
      if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
        code = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      return Error::from_errno(code ? -code : ENOENT, "socket diagnostics refused the query");
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(unix_diag_msg))) {
      const auto* dm = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      if (dm->udiag_ino == msg.req.udiag_ino) {
        int attr_len = int(h->nlmsg_len - NLMSG_LENGTH(sizeof *dm));
        for (auto* a = reinterpret_cast<const rtattr*>(dm + 1); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
          if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
            uint32_t peer = 0;
            std::memcpy(&peer, RTA_DATA(a), sizeof peer);
            // 0: every holder of the other end has closed it.
            if (peer != 0) return ino_t(peer);
          }
        }
        return Error("socket diagnostics reported no peer");
      }
    }
    const size_t step = NLMSG_ALIGN(h->nlmsg_len);
    if (step >= left) break;
    at += step;
    left -= step;
  }
  return Error("socket diagnostics reported no peer");
}

// The pids whose descriptor tables hold the socket with inode `ino` (/proc/*/fd).
// Fails when the process list cannot be read or descriptors run out.
pvk_common::Result<std::vector<pid_t>> socket_holders(ino_t ino) {
  std::vector<pid_t> out;
  char want_buf[48];
  int want_len = std::snprintf(want_buf, sizeof want_buf, "socket:[%llu]", static_cast<unsigned long long>(ino));
  const std::string_view want(want_buf, size_t(want_len));
  Dir proc(::opendir("/proc"));
  if (!proc) return Error::from_errno(errno, "cannot list processes");
  const int proc_fd = ::dirfd(proc.get());
  while (dirent* e = ::readdir(proc.get())) {
    auto pid = parse_pid(e->d_name);
    if (!pid) continue;
    auto held = holds(proc_fd, e->d_name, want);
    if (!held) return std::move(held).error();
    if (*held) out.push_back(*pid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

pvk_common::Result<std::vector<pid_t>> peer_end_holders(int fd) {
  auto ino = peer_socket_inode(fd);
  if (!ino) return std::move(ino).error();
  return socket_holders(*ino);
}

}  // namespace sys
