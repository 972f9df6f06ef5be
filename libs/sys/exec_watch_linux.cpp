#include "libs/sys/exec_watch.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "libs/sys/unique_fd.h"

namespace sys {

using pvk_common::Error;

pvk_common::Result<std::unique_ptr<ExecWatch>> ExecWatch::open() {
  const unsigned base = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK;
  const unsigned event_flags = O_RDONLY | O_CLOEXEC | O_LARGEFILE;
  // Events that name the file by handle open no descriptor per event; kernels
  // before 5.1 know only events that carry one.
  int fd = ::fanotify_init(base | FAN_REPORT_FID, event_flags);
  bool fids = fd >= 0;
  if (fd < 0 && errno == EINVAL) fd = ::fanotify_init(base, event_flags);
  if (fd < 0) return Error::from_errno(errno);
  return std::unique_ptr<ExecWatch>(new ExecWatch(fd, fids));
}

ExecWatch::~ExecWatch() { ::close(fd_); }

pvk_common::Result<FileId> ExecWatch::watch(int dir, const char* name) {
  // The file is opened first and marked through its descriptor, so the file
  // marked is the one whose identity is returned.
  UniqueFd own;
  int file = dir;
  if (name) {
    own.reset(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!own) return Error::from_errno(errno);
    file = own.get();
  }
  struct stat st {};
  if (::fstat(file, &st) != 0) return Error::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return Error::from_errno(EINVAL);
  if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_EXEC, file, nullptr) != 0) return Error::from_errno(errno);
  return FileId{st.st_dev, st.st_ino};
}

pvk_common::Status ExecWatch::watch_folder(const std::string& path) {
  if (::fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_ONLYDIR, FAN_OPEN_EXEC | FAN_EVENT_ON_CHILD, AT_FDCWD,
                      path.c_str()) != 0)
    return Error::from_errno(errno);
  return pvk_common::ok();
}

pvk_common::Result<FileId> ExecWatch::watch_own_image() {
  UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!self) return Error::from_errno(errno);
  return watch(self.get(), nullptr);
}

void ExecWatch::read(Events& out) {
  alignas(fanotify_event_metadata) char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Nothing waits (EAGAIN). Any other failure leaves events unread that
      // may never be read: as good as lost.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) out.lost = true;
      return;
    }
    auto* m = reinterpret_cast<const fanotify_event_metadata*>(buf);
    for (ssize_t len = n; FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
      if (!fids_ && m->fd >= 0) ::close(m->fd);
      if (m->vers != FANOTIFY_METADATA_VERSION || (m->mask & FAN_Q_OVERFLOW) || m->pid <= 0) {
        out.lost = true;
      } else if (m->mask & FAN_OPEN_EXEC) {
        out.execs.push_back(pid_t(m->pid));
      }
    }
  }
}

}  // namespace sys
