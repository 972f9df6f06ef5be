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

#ifndef SCHED_RESET_ON_FORK
#define SCHED_RESET_ON_FORK 0x40000000
#endif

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
// new thread: the new thread sets it on itself.) A creator that is raised
// itself, with reset on fork, is likewise set to real time without it for the
// moment.
std::thread start_raised_thread(std::function<void()> body) {
  const int self = own_tid();
  const int policy = ::sched_getscheduler(self);
  const bool ordinary_or_raised = policy == SCHED_OTHER || policy == (SCHED_FIFO | SCHED_RESET_ON_FORK);
  sched_param own_param{};
  if (ordinary_or_raised && ::sched_getparam(self, &own_param) == 0 && set_real_time(self, false)) {
    std::thread t([body = std::move(body)] {
      (void)set_real_time(own_tid(), true);
      body();
    });
    (void)::sched_setscheduler(self, policy, &own_param);
    return t;
  }
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, id_t(self));
  const bool known = errno == 0;
  const bool raised = known && own != kRaisedNice && ::setpriority(PRIO_PROCESS, id_t(self), kRaisedNice) == 0;
  std::thread t(std::move(body));
  if (raised) (void)::setpriority(PRIO_PROCESS, id_t(self), own);
  return t;
}

}  // namespace sys
