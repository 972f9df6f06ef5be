/*
 * Numbers the exec events this process reads and answers whether a process exec'd after a given
 * number. A read tags the waiting events and wakes other waiters, execd_since compares tags with a
 * connection's value, and the Hold objects decide which records must stay. The counter, records
 * and held values share one mutex, while watch_ is set only in the constructor. QueueMarks has no
 * lock and relies on its single accepting thread.
 */
#include "src/ipc/endpoint/exec_log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "libs/pvk_common/log/log.h"
#include "libs/sys/local_socket.h"

namespace libquendrix::ipc::auth {

namespace {

// Execs remembered at most; past that the log forgets them all and counts every
// older connection as exec'd, so an outsider that starts programs without end
// costs bounded memory.
constexpr size_t kMaxRemembered = 65536;

}  // namespace

ExecLog::ExecLog() {
  auto w = sys::ExecWatch::open();
  if (w) {
    watch_ = std::move(*w);
    int pair[2];
    // If this fails the log still works, but read has nothing to signal through.
    if (sys::open_local_socket_pair(pair) == 0) {
      taken_read_.reset(pair[0]);
      taken_write_.reset(pair[1]);
    }
  } else {
    QX_WARN("libquendrix::ipc::ipc_auth",
            "Exec events unavailable ({}): a process that writes a request and at once starts an admitted program "
            "may be taken for that program",
            w.error());
  }
}

pvk_common::Result<sys::FileId> ExecLog::watch(int dir, const char* name) {
  if (!watch_) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return pvk_common::Error::from_errno(errno);
    if (!S_ISREG(st.st_mode)) return pvk_common::Error::from_errno(EINVAL);
    return sys::FileId{st.st_dev, st.st_ino};
  }
  return watch_->watch(dir, name);
}

pvk_common::Status ExecLog::watch_folder(const std::string& path) {
  if (!watch_) return pvk_common::ok();
  return watch_->watch_folder(path);
}

pvk_common::Result<sys::FileId> ExecLog::watch_own_image() {
  if (!watch_) return sys::own_image();
  return watch_->watch_own_image();
}

// Needs mu_ held and watch_ set. A loss takes its number before the execs do: with the counter at
// 4, a loss and two execs get 5, 6 and 7.
void ExecLog::read_locked() {
  scratch_.execs.clear();
  scratch_.lost = false;
  watch_->read(scratch_);
  if (scratch_.lost) lost_locked();
  for (pid_t pid : scratch_.execs) {
    const uint64_t tag = ++counter_;
    last_exec_[pid] = tag;
    order_.emplace_back(tag, pid);
  }
  if (last_exec_.size() > kMaxRemembered) {
    last_exec_.clear();
    order_.clear();
    lost_locked();
  }
  forget_locked();
}

// Drops the execs that no held `since` lies below: they can refuse nobody.
void ExecLog::forget_locked() {
  // With nothing held every record can go, since a value read later is at least counter_. With 5
  // and 9 held, tags up to 5 go, because only a tag above a held value refuses.
  const uint64_t floor = held_.empty() ? counter_ : *held_.begin();
  while (!order_.empty() && order_.front().first <= floor) {
    auto it = last_exec_.find(order_.front().second);
    // A process that exec'd twice has two entries in order_, say 6 and 8, but the map holds only
    // 8. Dropping 6 must leave that newer tag in place.
    if (it != last_exec_.end() && it->second == order_.front().first) last_exec_.erase(it);
    order_.pop_front();
  }
}

uint64_t ExecLog::read() {
  std::lock_guard lock(mu_);
  if (!watch_) return counter_;
  const uint64_t before = counter_;
  read_locked();
  // The counter also moves when events were lost, so a loss wakes the waiters too.
  if (counter_ != before && taken_write_) {
    // One byte is enough: a full buffer is readable already.
    char byte = 0;
    (void)!::send(taken_write_.get(), &byte, 1, sys::local_send_flags() | MSG_DONTWAIT);
  }
  return counter_;
}

// Empties the socket completely, as several reads may each have left a byte; it never blocks.
void ExecLog::drain_taken() {
  char buf[64];
  while (taken_read_ && ::recv(taken_read_.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

bool ExecLog::execd_since(pid_t pid, uint64_t since) {
  if (!watch_) return false;
  std::lock_guard lock(mu_);
  // A lost event could have been any process's, so after a loss the answer is yes for every pid.
  if (lost_at_ > since) return true;
  auto it = last_exec_.find(pid);
  return it != last_exec_.end() && it->second > since;
}

ExecLog::Hold::Hold(ExecLog& log, uint64_t since) : log_(log), since_(since) {
  std::lock_guard lock(log_.mu_);
  log_.held_.insert(since_);
}

ExecLog::Hold::~Hold() {
  std::lock_guard lock(log_.mu_);
  // Erases by iterator: erasing by value would also remove the equal values of other Holds.
  log_.held_.erase(log_.held_.find(since_));
  log_.forget_locked();
}

QueueMarks::QueueMarks(ExecLog& log, uint64_t initial) : log_(log), current_(hold(initial)) {}

std::shared_ptr<ExecLog::Hold> QueueMarks::hold(uint64_t value) {
  // An unchanged value shares the existing Hold, without taking the lock again.
  if (current_ && current_->since() == value) return current_;
  return std::make_shared<ExecLog::Hold>(log_, value);
}

void QueueMarks::counted(uint64_t now, size_t pending) {
  counted_at_ = accepts_;
  // After 1 accept with 3 pending this is 4: accepts 2 to 4 keep the old value and the fifth gets
  // the new one.
  const uint64_t after = accepts_ + pending;
  // A later count that applies no later makes the earlier ones moot.
  while (!staged_.empty() && staged_.back().first >= after) staged_.pop_back();
  if (pending == 0 && staged_.empty()) {
    current_ = hold(now);
    return;
  }
  staged_.emplace_back(after, hold(now));
}

std::shared_ptr<ExecLog::Hold> QueueMarks::accepted() {
  ++accepts_;
  while (!staged_.empty() && staged_.front().first < accepts_) {
    current_ = std::move(staged_.front().second);
    staged_.pop_front();
  }
  return current_;
}

ExecLog& exec_log() {
  // Made at the first call, which is also when the watch is opened; the language makes concurrent
  // first calls wait for it.
  static ExecLog log;
  return log;
}

}  // namespace libquendrix::ipc::auth
