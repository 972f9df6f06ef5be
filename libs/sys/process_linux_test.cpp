#include "libs/sys/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/support.h"

extern char** environ;

namespace sys {
namespace {

const ProcessEntry* find(const std::vector<ProcessEntry>& table, pid_t pid) {
  auto it = std::find_if(table.begin(), table.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
  return it == table.end() ? nullptr : &*it;
}

TEST(ProcessTable, ListsProcessesWithTheirArgumentsAndUsers) {
  std::string program = "/bin/sleep", seconds = "30";
  char* argv[] = {program.data(), seconds.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
  // posix_spawn returns once the child has begun its exec, which can be before
  // the kernel has set up its argument area: until then its arguments read
  // empty. Read the table until the child's arguments are there.
  auto table = process_table();
  qx_test::wait_until(
      [&] {
        table = process_table();
        const ProcessEntry* e = table ? find(*table, child) : nullptr;
        return e && !e->args.empty();
      },
      5000);
  const auto child_uid = process_uid(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  ASSERT_TRUE(table) << table.error().message();
  const ProcessEntry* own = find(*table, ::getpid());
  ASSERT_NE(own, nullptr);
  ASSERT_FALSE(own->args.empty());
  EXPECT_EQ(own->args[0], own_first_argument());
  const ProcessEntry* started = find(*table, child);
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->args, (std::vector<std::string>{"/bin/sleep", "30"}));

  ASSERT_TRUE(child_uid);
  EXPECT_EQ(*child_uid, ::getuid());
  auto own_uid = process_uid(::getpid());
  ASSERT_TRUE(own_uid);
  EXPECT_EQ(*own_uid, ::getuid());
  EXPECT_FALSE(process_uid(0));
  EXPECT_FALSE(process_uid(child));  // reaped: gone from the table
}

// A process that ends and is reaped between the open of its command-line file
// and the read (as happens while the table is read on a busy system) reads as
// no arguments; the read must not fail the whole table.
TEST(ProcessTable, ArgumentsOfAProcessReapedAfterItsFileWasOpenedAreEmpty) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string path = "/proc/" + std::to_string(child) + "/cmdline";
  const int alive = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int reaped = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(alive, 0);
  ASSERT_GE(reaped, 0);
  EXPECT_FALSE(detail::cmdline_args(alive).empty());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(detail::cmdline_args(reaped).empty());
  ::close(alive);
  ::close(reaped);
}

}  // namespace
}  // namespace sys
