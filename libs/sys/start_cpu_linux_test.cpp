#include "libs/sys/start_cpu.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace sys {
namespace {

cpu_set_t processors_of(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(tid, sizeof set, &set), 0);
  return set;
}

// A thread that stays until it is told to end, so its processors can be read.
class Parked {
 public:
  Parked()
      : thread_([this] {
          std::unique_lock lock(mu_);
          tid_ = ::gettid();
          cv_.notify_all();
          cv_.wait(lock, [this] { return done_; });
        }) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return tid_ != 0; });
  }
  ~Parked() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  pid_t tid() const { return tid_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  pid_t tid_ = 0;
  bool done_ = false;
  std::thread thread_;
};

// The hold binds the caller and the threads it starts to one processor, its
// own; the release gives them all, and a thread started by a held one, the
// processors of before. A second release changes nothing.
TEST(StartCpu, HoldsTheStartOnOneProcessorUntilReleased) {
  const cpu_set_t before = processors_of(0);
  Parked earlier;
  ASSERT_TRUE(hold_start_on_this_cpu());
  const cpu_set_t held = processors_of(0);
  EXPECT_EQ(CPU_COUNT(&held), 1);
  EXPECT_TRUE(CPU_ISSET(::sched_getcpu(), &held));
  {
    Parked started_held;
    const cpu_set_t inherited = processors_of(started_held.tid());
    EXPECT_TRUE(CPU_EQUAL(&inherited, &held));
    release_start_cpu();
    const cpu_set_t released = processors_of(started_held.tid());
    EXPECT_TRUE(CPU_EQUAL(&released, &before));
  }
  const cpu_set_t mine = processors_of(0);
  EXPECT_TRUE(CPU_EQUAL(&mine, &before));
  const cpu_set_t other = processors_of(earlier.tid());
  EXPECT_TRUE(CPU_EQUAL(&other, &before));

  // Without a hold nothing moves: a thread's own choice stays.
  cpu_set_t own;
  CPU_ZERO(&own);
  CPU_SET(::sched_getcpu(), &own);
  ASSERT_EQ(::sched_setaffinity(0, sizeof own, &own), 0);
  release_start_cpu();
  const cpu_set_t kept = processors_of(0);
  EXPECT_TRUE(CPU_EQUAL(&kept, &own));
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
}

struct Scheduling {
  int policy;  // with the reset-on-fork flag
  int nice;
  bool operator==(const Scheduling&) const = default;
};

Scheduling scheduling_of(pid_t tid) { return {::sched_getscheduler(tid), ::getpriority(PRIO_PROCESS, id_t(tid))}; }

// The raise lifts the calling thread above ordinary ones (root: real time, or
// nice -20 where real time is refused; elsewhere nothing changes); a thread it
// starts meanwhile in real time starts ordinary; the end sets the thread back
// as it was, and a second end changes nothing.
TEST(StartCpu, RaisesTheStartUntilItsEnd) {
  std::thread([] {
    const pid_t self = ::gettid();
    const Scheduling before = scheduling_of(self);
    const bool raised = raise_start();
    const Scheduling during = scheduling_of(self);
    if (!raised) {
      EXPECT_NE(::geteuid(), 0u);
      EXPECT_EQ(during, before);
    } else if (during.policy == (SCHED_FIFO | SCHED_RESET_ON_FORK)) {
      Parked started;
      EXPECT_EQ(scheduling_of(started.tid()).policy, SCHED_OTHER);
    } else {
      EXPECT_EQ(during.nice, -20);
    }
    end_start_raise();
    EXPECT_EQ(scheduling_of(self), before);
    ASSERT_EQ(::setpriority(PRIO_PROCESS, id_t(self), 5), 0);
    end_start_raise();
    EXPECT_EQ(scheduling_of(self).nice, 5);
  }).join();
}

}  // namespace
}  // namespace sys
