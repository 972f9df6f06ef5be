#include "libs/sys/exec_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/support.h"

namespace sys {
namespace {

namespace fsys = std::filesystem;

// Runs `path` (a copy of /bin/true) to its end; its pid.
pid_t run(const fsys::path& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(path.c_str(), path.c_str(), nullptr);
    _exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << path;
  return pid;
}

// Execs of a watched file, reached by its name, by another link, and through a
// watched folder (also a file added to it later), are reported with the pid
// that ran them, by the time the process shows the file; other files are not.
TEST(ExecWatch, ReportsExecsOfWatchedFilesWithTheirPids) {
  auto watch = ExecWatch::open();
  if (!watch) GTEST_SKIP() << "the exec watch is refused here (needs root): " << watch.error().message();
  qx_test::TempDir tmp;
  fsys::create_directories(tmp / "watched");
  const fsys::path file = tmp / "file", other = tmp / "other", link = tmp / "link";
  fsys::copy_file(fsys::canonical("/bin/true"), file);
  fsys::copy_file(fsys::canonical("/bin/true"), other);
  fsys::copy_file(fsys::canonical("/bin/true"), tmp / "watched" / "before");
  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  for (const auto& p : {file, other, tmp / "watched" / "before"}) fsys::permissions(p, fsys::perms::owner_all);

  auto id = (*watch)->watch(AT_FDCWD, file.c_str());
  ASSERT_TRUE(id) << id.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(*id, (FileId{st.st_dev, st.st_ino}));
  ASSERT_TRUE((*watch)->watch_folder((tmp / "watched").string()));
  // A link is never followed, and only regular files are watched.
  fsys::create_symlink(file, tmp / "symlink");
  EXPECT_FALSE((*watch)->watch(AT_FDCWD, (tmp / "symlink").c_str()));
  EXPECT_FALSE((*watch)->watch(AT_FDCWD, tmp.path().c_str()));

  ExecWatch::Events none;
  (*watch)->read(none);
  EXPECT_TRUE(none.execs.empty());
  const pid_t a = run(file), b = run(link), c = run(other), d = run(tmp / "watched" / "before");
  fsys::copy_file(fsys::canonical("/bin/true"), tmp / "watched" / "later");
  fsys::permissions(tmp / "watched" / "later", fsys::perms::owner_all);
  const pid_t e = run(tmp / "watched" / "later");
  pollfd p{(*watch)->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  ExecWatch::Events got;
  (*watch)->read(got);
  EXPECT_FALSE(got.lost);
  EXPECT_EQ(got.execs, (std::vector<pid_t>{a, b, d, e}));
  (void)c;
}

}  // namespace
}  // namespace sys
