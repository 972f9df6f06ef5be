#include "libs/sys/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace sys {
namespace {

int own_nice() { return ::getpriority(PRIO_PROCESS, id_t(::gettid())); }

// The thread runs raised from its first instruction where the process may
// raise threads (root), and at the creator's priority elsewhere; the creator
// keeps its own.
TEST(ThreadPriority, RaisedThreadStartsRaisedAndLeavesItsCreatorAsItWas) {
  const int creator = own_nice();
  int seen = 99;
  std::thread t = start_raised_thread([&] { seen = own_nice(); });
  t.join();
  EXPECT_EQ(own_nice(), creator);
  if (::geteuid() == 0) {
    EXPECT_EQ(seen, -20);
  } else {
    EXPECT_EQ(seen, creator);
  }
}

}  // namespace
}  // namespace sys
