/*
 * Exercises the per-thread mark and the abort it causes in the atomic file writer. The first test
 * reads the mark directly, and the second needs a build with the check compiled in and skips
 * itself otherwise.
 */
#include "libs/pvk_common/base/blocking.h"

#include <gtest/gtest.h>

#include <thread>

#include "libs/pvk_common/base/fs.h"
#include "tests/support/support.h"

namespace pvk_common {
namespace {

// Marks nest, end with their scope, and belong to one thread only.
TEST(NonBlockingScope, MarksNestAndStayOnTheirThread) {
  EXPECT_EQ(non_blocking_mark(), nullptr);
  {
    NonBlockingScope outer("outer");
    {
      NonBlockingScope inner("inner");
      EXPECT_STREQ(non_blocking_mark(), "inner");
      // Starts non-null, so a null afterwards proves the other thread ran and saw no mark.
      const char* other = "unset";
      std::thread([&other] { other = non_blocking_mark(); }).join();
      EXPECT_EQ(other, nullptr);
    }
    EXPECT_STREQ(non_blocking_mark(), "outer");
  }
  EXPECT_EQ(non_blocking_mark(), nullptr);
}

TEST(NonBlockingScopeDeathTest, AtomicWriteOnAMarkedThreadAborts) {
  if (!blocking_check_enabled()) GTEST_SKIP() << "built without QX_CHECK_BLOCKING";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qx_test::TempDir dir;
  // The writer returns a failure or nullopt, so false here means the write succeeded.
  EXPECT_FALSE(fs::write_file_atomic(dir / "a", "unmarked"));
  EXPECT_DEATH(
      {
        NonBlockingScope mark("event loop");
        (void)fs::write_file_atomic(dir / "b", "marked");
      },
      "blocking call on a thread that must not block: write_file_atomic on the event loop thread");
  EXPECT_EQ(qx_test::read_file(dir / "a"), "unmarked");
}

}  // namespace
}  // namespace pvk_common
