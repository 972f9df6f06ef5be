#include "libs/sys/process_events.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "libs/sys/unique_fd.h"

namespace sys {

namespace {

using pvk_common::Error;

// The kernel's process connector: every fork, exec and exit of the system, one
// datagram each.
class ProcConnector final : public ProcessEvents {
 public:
  explicit ProcConnector(UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const override { return fd_.get(); }

  void read(Events& out) override {
    alignas(nlmsghdr) char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // ENOBUFS: the socket's queue overflowed and events were dropped;
        // reading goes on from the next one. Any other failure ends the source.
        out.lost = true;
        if (errno != ENOBUFS) out.failed = true;
        if (out.failed) return;
        continue;
      }
      parse(buf, size_t(n), out);
    }
  }

  // Asks the kernel for the events; the answer to the request is queued before
  // send returns, so it is read at once. Events of other processes may come
  // first.
  pvk_common::Status listen() {
    constexpr size_t kLen = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(uint32_t));
    alignas(nlmsghdr) char req[NLMSG_SPACE(sizeof(cn_msg) + sizeof(uint32_t))] = {};
    auto* nl = reinterpret_cast<nlmsghdr*>(req);
    nl->nlmsg_len = kLen;
    nl->nlmsg_type = NLMSG_DONE;
    auto* cn = static_cast<cn_msg*>(NLMSG_DATA(nl));
    cn->id.idx = CN_IDX_PROC;
    cn->id.val = CN_VAL_PROC;
    cn->ack = kAck;
    cn->len = sizeof(uint32_t);
    const uint32_t op = PROC_CN_MCAST_LISTEN;
    std::memcpy(cn->data, &op, sizeof op);
    if (::send(fd_.get(), req, kLen, 0) != ssize_t(kLen)) return Error::from_errno(errno);
    alignas(nlmsghdr) char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOBUFS) continue;
      // No answer: the kernel ignored the request (not the initial namespaces).
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Error::from_errno(EPERM);
      if (n < 0) return Error::from_errno(errno);
      Events ignored;
      if (auto err = parse(buf, size_t(n), ignored)) return *err == 0 ? pvk_common::ok() : Error::from_errno(*err);
    }
  }

 private:
  // Our request's acknowledgement number; its answer carries the next one (the
  // kernel numbers the answer's sequence itself).
  static constexpr uint32_t kAck = 0x5158;

  // The events in one datagram; the error of the answer to our request when it
  // is among them.
  static std::optional<int> parse(const char* buf, size_t len, Events& out) {
    std::optional<int> answer;
    auto* nl = reinterpret_cast<const nlmsghdr*>(buf);
    for (size_t left = len; NLMSG_OK(nl, left); nl = NLMSG_NEXT(nl, left)) {
      if (nl->nlmsg_type == NLMSG_ERROR || nl->nlmsg_type == NLMSG_NOOP) continue;
      if (nl->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
      auto* cn = static_cast<const cn_msg*>(NLMSG_DATA(nl));
      if (cn->id.idx != CN_IDX_PROC || cn->id.val != CN_VAL_PROC) continue;
      proc_event ev;
      std::memcpy(&ev, cn->data, sizeof ev);
      switch (ev.what) {
        case proc_event::PROC_EVENT_EXEC:
          push(out, ev.event_data.exec.process_tgid, ev.event_data.exec.process_pid);
          break;
        case proc_event::PROC_EVENT_EXIT:
          push(out, ev.event_data.exit.process_tgid, ev.event_data.exit.process_pid);
          break;
        case proc_event::PROC_EVENT_NONE:
          if (cn->ack == kAck + 1) answer = int(ev.event_data.ack.err);
          break;
        default: break;
      }
    }
    return answer;
  }

  // Both numbers: the thread that exec'd takes the group's id, and a thread
  // that ends names its own.
  static void push(Events& out, pid_t tgid, pid_t pid) {
    out.changed.push_back(tgid);
    if (pid != tgid) out.changed.push_back(pid);
  }

  UniqueFd fd_;
};

}  // namespace

pvk_common::Result<std::unique_ptr<ProcessEvents>> ProcessEvents::open() {
  UniqueFd fd(::socket(PF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_CONNECTOR));
  if (!fd) return Error::from_errno(errno);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = CN_IDX_PROC;
  addr.nl_pid = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Error::from_errno(errno);
  auto source = std::make_unique<ProcConnector>(std::move(fd));
  if (auto st = source->listen(); !st) return std::move(st).error();
  return std::unique_ptr<ProcessEvents>(std::move(source));
}

}  // namespace sys
