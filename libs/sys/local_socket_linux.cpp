#include "libs/sys/local_socket.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace sys {

int open_local_stream_socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

// accept4 sets both flags in the same call, so no descriptor ever leaks into a
// child started in between.
int accept_local_connection(int listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

int open_local_socket_pair(int fds[2]) {
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
}

int local_send_flags() { return MSG_NOSIGNAL | MSG_DONTWAIT; }

ListenQueue::ListenQueue(int listener) {
  struct stat st {};
  if (::fstat(listener, &st) == 0 && S_ISSOCK(st.st_mode)) ino_ = st.st_ino;
  diag_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
}

long ListenQueue::pending() {
  if (!diag_ || ino_ == 0) {
    errno = EBADF;
    return -1;
  }
  struct {
    nlmsghdr nlh;
    unix_diag_req req;
  } ask{};
  ask.nlh.nlmsg_len = sizeof ask;
  ask.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.nlh.nlmsg_flags = NLM_F_REQUEST;
  ask.nlh.nlmsg_seq = ++seq_;
  ask.req.sdiag_family = AF_UNIX;
  ask.req.udiag_states = 1u << TCP_LISTEN;
  ask.req.udiag_ino = uint32_t(ino_);
  ask.req.udiag_show = UDIAG_SHOW_RQLEN;
  ask.req.udiag_cookie[0] = ask.req.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag_.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return -1;
  // The kernel answers within the send, in one datagram.
  alignas(nlmsghdr) char buf[1024];
  ssize_t n;
  do n = ::recv(diag_.get(), buf, sizeof buf, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_seq != seq_) continue;
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      errno = e->error < 0 ? -e->error : EPROTO;
      return -1;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) continue;
    auto* msg = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
    if (msg->udiag_ino != uint32_t(ino_) || msg->udiag_state != TCP_LISTEN) continue;
    int len = int(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
    for (auto* a = reinterpret_cast<rtattr*>(msg + 1); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type != UNIX_DIAG_RQLEN || RTA_PAYLOAD(a) < sizeof(unix_diag_rqlen)) continue;
      unix_diag_rqlen q{};
      std::memcpy(&q, RTA_DATA(a), sizeof q);
      return long(q.udiag_rqueue);
    }
  }
  // No answer for this listener, or not as a listening socket.
  errno = ENOENT;
  return -1;
}

}  // namespace sys
