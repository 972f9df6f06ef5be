#include "libs/sys/process_events.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/support.h"

namespace sys {
namespace {

// A child's exec is reported before it can go on in its new program, and its
// end before its parent can reap it; events of the time before the source was
// opened are not.
TEST(ProcessEvents, ReportsAChildsExecAndEndInOrder) {
  pid_t before = ::fork();
  if (before == 0) _exit(0);
  ::waitpid(before, nullptr, 0);
  auto source = ProcessEvents::open();
  if (!source) GTEST_SKIP() << "the system gives no process events here: " << source.error().message();
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char byte;
    ::close(go[1]);
    if (::read(go[0], &byte, 1) != 1) _exit(2);
    ::execl("/bin/true", "true", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(go[0]);
  ProcessEvents::Events seen;
  (*source)->read(seen);
  EXPECT_EQ(std::count(seen.changed.begin(), seen.changed.end(), child), 0);  // forked, not exec'd
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // Reaped: both events were queued before the wait returned.
  (*source)->read(seen);
  EXPECT_FALSE(seen.failed);
  if (!seen.lost) {
    EXPECT_EQ(std::count(seen.changed.begin(), seen.changed.end(), child), 2);  // exec, then exit
    EXPECT_EQ(std::count(seen.changed.begin(), seen.changed.end(), before), 0);
  }
}

}  // namespace
}  // namespace sys
