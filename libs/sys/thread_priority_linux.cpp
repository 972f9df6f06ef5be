#include "libs/sys/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace sys {

namespace {

constexpr int kRaisedNice = -20;

// The lowest real-time priority: above every ordinary thread, below the
// system's own real-time threads.
constexpr int kRealTimePriority = 1;

int own_tid() { return int(::gettid()); }

bool set_real_time(int tid, bool reset_on_fork) {
  sched_param p{};
  p.sched_priority = kRealTimePriority;
  return ::sched_setscheduler(tid, SCHED_FIFO | (reset_on_fork ? SCHED_RESET_ON_FORK : 0), &p) == 0;
}

}  // namespace

// A woken real-time thread runs at once: on its processor, ahead of whatever
// ordinary thread runs there, or on another. An ordinary thread, even at nice
// -20, is often woken onto the processor of the thread that woke it and waits
// there until that thread sleeps. Where real-time scheduling is refused (no
// privilege, or no real-time time share in the process's control group), the
// thread's nice value is raised instead. Processes forked by the thread start
// ordinary.
bool raise_current_thread_priority() {
  return set_real_time(own_tid(), true) || ::setpriority(PRIO_PROCESS, id_t(own_tid()), kRaisedNice) == 0;
}

// A new thread takes its creator's scheduling: the creator is raised for the
// moment of the creation, then set back. (Reset on fork would also reset the
// new thread, so the creator is raised without it and the new thread sets it on
// itself.)
std::thread start_raised_thread(std::function<void()> body) {
  const auto saved = SavedScheduling::of_current_thread();
  const bool real_time = saved && set_real_time(own_tid(), false);
  const bool raised = real_time || (saved && ::setpriority(PRIO_PROCESS, id_t(own_tid()), kRaisedNice) == 0);
  std::thread t([real_time, body = std::move(body)] {
    if (real_time) (void)set_real_time(own_tid(), true);
    body();
  });
  if (raised) saved->restore();
  return t;
}

std::optional<SavedScheduling> SavedScheduling::of_current_thread() {
  const int tid = own_tid();
  SavedScheduling s;
  sched_param param{};
  s.policy_ = ::sched_getscheduler(tid);
  errno = 0;
  s.nice_ = ::getpriority(PRIO_PROCESS, id_t(tid));
  if (s.policy_ < 0 || errno != 0 || ::sched_getparam(tid, &param) != 0) return std::nullopt;
  s.priority_ = param.sched_priority;
  return s;
}

void SavedScheduling::restore() const {
  const int tid = own_tid();
  sched_param param{};
  param.sched_priority = priority_;
  (void)::sched_setscheduler(tid, policy_, &param);
  (void)::setpriority(PRIO_PROCESS, id_t(tid), nice_);
}

}  // namespace sys
