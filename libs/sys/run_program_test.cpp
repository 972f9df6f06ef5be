#include "libs/sys/run_program.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "libs/pvk_common/base/blocking.h"
#include "tests/support/support.h"

namespace sys {
namespace {

TEST(WaitStatusText, Forms) {
  EXPECT_EQ(wait_status_text(3 << 8), "exit status: 3");
  EXPECT_EQ(wait_status_text(9), "signal: 9 (SIGKILL)");
  EXPECT_EQ(wait_status_text(6 | 0x80), "signal: 6 (SIGABRT) (core dumped)");
}

TEST(RunProgram, CapturesBothStreamsAndTheStatusWithoutAShell) {
  // Much output on both streams at once must not block the child.
  auto r = run_program("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; exit 7"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 200000u);
  EXPECT_EQ(wait_status_text(r->wait_status), "exit status: 7");
  EXPECT_FALSE(r->success());
  // Arguments are passed as they are: no shell sees them.
  auto echo = run_program("/bin/echo", {"$HOME", "a;b", "`id`"});
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(echo->out, "$HOME a;b `id`\n");
  EXPECT_TRUE(echo->success());
  // Standard input is empty.
  auto cat = run_program("/bin/cat", {});
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat->out, "");
}

TEST(RunProgramDeathTest, WaitingOnAThreadThatMustNotBlockAborts) {
  if (!pvk_common::blocking_check_enabled()) GTEST_SKIP() << "built without QX_CHECK_BLOCKING";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        pvk_common::NonBlockingScope mark("event loop");
        (void)run_program("/bin/true", {});
      },
      "blocking call on a thread that must not block: run_program on the event loop thread");
}

TEST(RunProgram, StartFailureIsTheIoError) {
  auto r = run_program("/nonexistent/program", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), pvk_common::IoKind::NotFound);
}

// The child waits for a file that the test writes only after the call has
// returned: a call that waited for the child could not return at all.
TEST(SpawnInNewGroup, LeadsItsOwnGroupAndIsNotWaitedFor) {
  qx_test::TempDir dir;
  const auto go = dir / "go";
  const auto out = dir / "ids";
  const std::string script = "while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; echo $$ $(ps -o pgid= -p $$) > '" +
                             out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() + "'";
  std::atomic<bool> returned{false};
  std::thread spawner([&] {
    EXPECT_TRUE(spawn_in_new_group("/bin/sh", {"-c", script}).ok());
    returned = true;
  });
  const bool in_time = qx_test::wait_until([&] { return returned.load(); }, 10000);
  if (!in_time) qx_test::write_file(go, "");  // let a waiting call return, to fail cleanly
  spawner.join();
  ASSERT_TRUE(in_time) << "the call waited for its child";
  qx_test::write_file(go, "");
  ASSERT_TRUE(qx_test::wait_until([&] { return std::filesystem::exists(out); }, 10000));
  std::ifstream in(out);
  long pid = 0, pgid = 0;
  in >> pid >> pgid;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(pid, pgid);
  EXPECT_NE(pgid, ::getpgrp());
}

// The started child is reaped without the caller waiting: once it has ended,
// the process has no child left, not even a zombie.
TEST(SpawnInNewGroup, LeavesNoZombie) {
  ASSERT_TRUE(spawn_in_new_group("/bin/true", {}).ok());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(qx_test::scaled_ms(5000));
  siginfo_t info{};
  int rc = 0;
  while ((rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(StartProgram, GivesAChildToWaitFor) {
  auto pid = start_program("/bin/sh", {"-c", "exit 7"});
  ASSERT_TRUE(pid.ok());
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(wait_status_text(status), "exit status: 7");
  EXPECT_FALSE(start_program("/nonexistent/program", {}).ok());
}

}  // namespace
}  // namespace sys
