#include "libs/pvk_common/base/fs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "tests/support/support.h"

namespace pvk_common::fs {
namespace {

namespace stdfs = std::filesystem;

// A pid that no process has: a child that has ended and been reaped.
pid_t ended_pid() {
  pid_t pid = ::fork();
  if (pid == 0) _exit(0);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return pid;
}

TEST(TempFiles, StaleOnesOfEndedWritersAndOfThisProcessAreRemoved) {
  qx_test::TempDir dir;
  const std::string self = std::to_string(::getpid());
  const std::string dead = std::to_string(ended_pid());
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"App." + self + "_ThreadId(1)_1700000000000000000", true},   // this process (nothing in flight at start)
      {"App2." + dead + "_ThreadId(3)_17", true},                   // a writer that has ended
      {"App2.1_ThreadId(2)_17", false},                             // pid 1 still runs
      {"App.toml", false},                                           // the targets themselves
      {"App2.toml", false},
      {"App." + dead + "_ThreadId(1)_x", false},                    // not our naming
      {"App." + dead + "_ThreadId()_17", false},
      {"Other." + dead + "_ThreadId(1)_17", false},                 // another target's stem
      {"App." + dead + "_ThreadId(1)_17.toml", false},
  };
  for (const auto& c : cases) qx_test::write_file(dir / c.name, "x");
  // A directory of that naming is never removed.
  stdfs::create_directory(dir / ("App." + dead + "_ThreadId(9)_9"));

  EXPECT_EQ(remove_stale_temp_files(dir.path(), {"App.toml", "App2.toml"}), 2u);
  for (const auto& c : cases) EXPECT_EQ(!stdfs::exists(dir / c.name), c.removed) << c.name;
  EXPECT_TRUE(stdfs::is_directory(dir / ("App." + dead + "_ThreadId(9)_9")));

  // The names temp_path_for makes are recognised, with their pid.
  EXPECT_EQ(temp_name_owner("App2.toml", temp_path_for(dir / "App2.toml", 1).filename().string()), ::getpid());
  EXPECT_FALSE(temp_name_owner("App.toml", temp_path_for(dir / "App2.toml", 1).filename().string()));
}

// The temporary file is created exclusively and never through a link: a path
// that exists, a link included, is refused and left as it is.
TEST(AtomicWrite, TemporaryFileIsCreatedAfreshNeverThroughALink) {
  qx_test::TempDir dir;
  qx_test::write_file(dir / "victim", "keep");
  stdfs::create_symlink(dir / "victim", dir / "link.tmp");
  qx_test::write_file(dir / "given.tmp", "other");
  for (const char* name : {"link.tmp", "given.tmp"}) {
    AtomicWriteOptions o;
    o.temp_path = dir / name;
    auto failure = write_file_atomic(dir / "u.toml", "x", o);
    ASSERT_TRUE(failure) << name;
    EXPECT_EQ(failure->stage, AtomicWriteStage::Open);
  }
  EXPECT_EQ(qx_test::read_file(dir / "victim"), "keep");
  EXPECT_EQ(qx_test::read_file(dir / "given.tmp"), "other");
  EXPECT_FALSE(stdfs::exists(dir / "u.toml"));
  // With a fresh name the write goes through.
  ASSERT_FALSE(write_file_atomic(dir / "u.toml", "new"));
  EXPECT_EQ(qx_test::read_file(dir / "u.toml"), "new");
}

// A failed write with removal requested leaves no temporary file.
TEST(AtomicWrite, FailureRemovesItsTemporaryFile) {
  qx_test::TempDir dir;
  // A non-empty directory in the target's place: the rename fails after the write.
  stdfs::create_directories(dir / "target.toml/inner");
  AtomicWriteOptions o;
  o.remove_temp_on_failure = true;
  auto failure = write_file_atomic(dir / "target.toml", "data", o);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->stage, AtomicWriteStage::Rename);
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir.path())) names.insert(e.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"target.toml"});
}

// The file ends with exactly the mode asked for, whatever the umask takes away.
TEST(AtomicWrite, ModeIsTheOneAskedForUnderAnyUmask) {
  qx_test::TempDir dir;
  struct Case {
    mode_t mode, umask;
  };
  const Case cases[] = {{0600, 0}, {0600, 022}, {0600, 077}, {0600, 0277}, {0600, 0777},
                        {0644, 022}, {0644, 077}, {0644, 0}};
  for (const Case& c : cases) {
    const mode_t before = ::umask(c.umask);
    AtomicWriteOptions o;
    o.mode = c.mode;
    auto failure = write_file_atomic(dir / "m.toml", "text", o);
    ::umask(before);
    ASSERT_FALSE(failure) << std::oct << c.mode << " " << c.umask;
    struct stat now;
    ASSERT_EQ(::stat((dir / "m.toml").c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, c.mode) << std::oct << c.mode << " " << c.umask;
  }
}

// A forked child names its temporary files with its own pid, not its parent's.
TEST(TempFiles, ForkedChildNamesItsFilesWithItsOwnPid) {
  qx_test::TempDir dir;
  const auto mine = temp_path_for(dir / "a.toml", 1).filename().string();
  EXPECT_EQ(temp_name_owner("a.toml", mine), ::getpid());
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const auto theirs = temp_path_for(dir / "a.toml", 1).filename().string();
    const auto owner = temp_name_owner("a.toml", theirs);
    const char ok = owner && *owner == ::getpid() ? 'y' : 'n';
    (void)!::write(pipe_fds[1], &ok, 1);
    _exit(0);
  }
  ::close(pipe_fds[1]);
  char got = 0;
  EXPECT_EQ(::read(pipe_fds[0], &got, 1), 1);
  ::close(pipe_fds[0]);
  int st = 0;
  ::waitpid(child, &st, 0);
  EXPECT_EQ(got, 'y');
}

}  // namespace
}  // namespace pvk_common::fs
