#include "libs/sys/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace sys {
namespace {

struct Scheduling {
  int policy;  // without the reset-on-fork flag
  int nice;
  bool operator==(const Scheduling&) const = default;
};

Scheduling own_scheduling() {
  const int tid = int(::gettid());
  return {::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK, ::getpriority(PRIO_PROCESS, id_t(tid))};
}

// The thread runs raised from its first instruction where the process may
// raise threads (root: real time, or nice -20 where real time is refused), and
// at the creator's scheduling elsewhere; the creator keeps its own, and a
// process the raised thread forks starts ordinary.
TEST(ThreadPriority, RaisedThreadStartsRaisedAndLeavesItsCreatorAsItWas) {
  const Scheduling creator = own_scheduling();
  Scheduling seen{-1, 99};
  int child_policy = -1;
  std::thread t = start_raised_thread([&] {
    seen = own_scheduling();
    const pid_t pid = ::fork();
    if (pid == 0) _exit(::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) child_policy = WEXITSTATUS(status);
  });
  t.join();
  EXPECT_EQ(own_scheduling(), creator);
  EXPECT_EQ(child_policy, SCHED_OTHER);
  if (::geteuid() == 0) {
    // Whether this process may run a thread in real time at all.
    bool real_time = false;
    std::thread([&] {
      sched_param p{};
      p.sched_priority = 1;
      real_time = ::sched_setscheduler(0, SCHED_FIFO, &p) == 0;
    }).join();
    if (real_time) {
      EXPECT_EQ(seen.policy, SCHED_FIFO);
    } else {
      EXPECT_EQ(seen.nice, -20);
    }
  } else {
    EXPECT_EQ(seen, creator);
  }
}

// A creator that raised itself (real time that its forks and threads do not
// take) still starts the thread in real time, and stays as it was.
TEST(ThreadPriority, RaisedCreatorStartsTheThreadRaisedAndStaysRaised) {
  int creator_before = -1, creator_after = -1, seen = -1;
  std::thread([&] {
    if (!raise_current_thread_priority()) return;
    creator_before = ::sched_getscheduler(0);
    start_raised_thread([&] { seen = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; }).join();
    creator_after = ::sched_getscheduler(0);
  }).join();
  if (creator_before != (SCHED_FIFO | SCHED_RESET_ON_FORK)) GTEST_SKIP() << "real-time scheduling is refused here";
  EXPECT_EQ(seen, SCHED_FIFO);
  EXPECT_EQ(creator_after, creator_before);
}

}  // namespace
}  // namespace sys
