#include "src/ipc/endpoint/exec_log.h"

#include <fcntl.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "tests/support/support.h"

namespace libquendrix::ipc::auth {
namespace {

// Each accepted connection gets the newest value read before it was queued:
// the value of a count applies from the accept after the connections counted,
// an empty queue's value from the next accept on, and a later count that
// applies no later replaces the earlier ones not yet reached.
TEST(QueueMarks, EachConnectionGetsTheNewestValueReadBeforeItWasQueued) {
  struct Step {
    enum Kind { Count, Empty, Accept } kind;
    uint64_t now = 0;      // Count, Empty: the log's value read before
    size_t pending = 0;    // Count: the queue's length
    uint64_t expect = 0;   // Accept: the value the connection gets
  };
  using S = Step;
  const std::vector<Step> steps = {
      {S::Accept, 0, 0, 5},  // the value before listening
      {S::Count, 7, 3},      // three queued before the read of 7
      {S::Accept, 0, 0, 5},  {S::Accept, 0, 0, 5}, {S::Accept, 0, 0, 5},
      {S::Accept, 0, 0, 7},  // queued after the count
      {S::Count, 10, 4},     {S::Accept, 0, 0, 7}, {S::Accept, 0, 0, 7},
      {S::Count, 12, 1},     // applies sooner than the count of 10: that one is moot
      {S::Accept, 0, 0, 7},  {S::Accept, 0, 0, 12},
      {S::Count, 14, 2},     {S::Count, 15, 5},  // both wait their turn
      {S::Accept, 0, 0, 12}, {S::Accept, 0, 0, 12}, {S::Accept, 0, 0, 14}, {S::Accept, 0, 0, 14},
      {S::Accept, 0, 0, 14}, {S::Accept, 0, 0, 15},
      {S::Count, 16, 9},     {S::Empty, 17},  // the queue was emptied since: nothing is ahead
      {S::Accept, 0, 0, 17},
  };
  QueueMarks marks(exec_log(), 5);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    if (s.kind == S::Count) marks.counted(s.now, s.pending);
    if (s.kind == S::Empty) marks.found_empty(s.now);
    if (s.kind == S::Accept) {
      EXPECT_EQ(marks.accepted()->since(), s.expect);
    }
  }
}

// The queue is counted again only after a number of accepts that did not find
// it empty.
TEST(QueueMarks, CountsAfterEveryFewAccepts) {
  QueueMarks marks(exec_log(), 0);
  EXPECT_FALSE(marks.count_due());
  for (uint64_t i = 0; i < QueueMarks::kCountEvery; ++i) (void)marks.accepted();
  EXPECT_TRUE(marks.count_due());
  marks.counted(1, 100);
  EXPECT_FALSE(marks.count_due());
  for (uint64_t i = 0; i < QueueMarks::kCountEvery; ++i) (void)marks.accepted();
  EXPECT_TRUE(marks.count_due());
  marks.found_empty(2);
  EXPECT_FALSE(marks.count_due());
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Admission waits on the watch's descriptor, which a check on another thread
// may empty first: a read that takes events signals the waiters, once, until
// they drain the signal; a read that takes none does not.
TEST(ExecLog, ReadThatTakesEventsSignalsWaiters) {
  ExecLog& log = exec_log();
  if (!log.active()) GTEST_SKIP() << "the exec watch is refused here (needs root)";
  ASSERT_GE(log.taken_fd(), 0);
  qx_test::TempDir tmp;
  const std::filesystem::path file = tmp / "program";
  std::filesystem::copy_file(std::filesystem::canonical("/bin/true"), file);
  ASSERT_TRUE(log.watch(AT_FDCWD, file.c_str()));
  const uint64_t before = log.read();
  log.drain_taken();
  ASSERT_FALSE(readable(log.taken_fd()));

  ASSERT_EQ(qx_test::run_process({file.string()}).status, 0);
  EXPECT_TRUE(readable(log.fd()));
  EXPECT_FALSE(readable(log.taken_fd()));
  EXPECT_GT(log.read(), before);
  EXPECT_FALSE(readable(log.fd()));
  EXPECT_TRUE(readable(log.taken_fd()));
  log.drain_taken();
  EXPECT_FALSE(readable(log.taken_fd()));
  (void)log.read();
  EXPECT_FALSE(readable(log.taken_fd()));
}

}  // namespace
}  // namespace libquendrix::ipc::auth
