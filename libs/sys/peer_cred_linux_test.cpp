#include "libs/sys/peer_cred.h"

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/support.h"

namespace sys {
namespace {

// A child that runs `body` and is killed and reaped when the guard goes.
struct Child {
  pid_t pid = -1;
  template <class F>
  explicit Child(F body) {
    pid = ::fork();
    if (pid == 0) {
      body();
      _exit(0);
    }
  }
  int wait() {
    int st = 0;
    ::waitpid(std::exchange(pid, -1), &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

std::string read_from(int fd, PeerCred& who) {
  char buf[256];
  ssize_t n = recv_with_sender(fd, buf, sizeof buf, who);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Bytes of two writers queued back to back come out in two reads, each with its
// own writer, although one read could take them all; bytes written before the
// accept carry their writer too.
TEST(RecvWithSender, EachReadHoldsTheBytesOfOneWriter) {
  char dir[] = "/tmp/qxcredXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/s";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  ASSERT_EQ(enable_sender_credentials(lfd), 0);

  int cfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::write(cfd, "first", 5), 5);  // before the accept
  Child other([&] { (void)!::write(cfd, "second", 6); });
  ASSERT_EQ(other.wait(), 0);
  ASSERT_EQ(::write(cfd, "third", 5), 5);
  int sfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(sfd, 0);
  ASSERT_EQ(::write(cfd, "fourth", 6), 6);  // after the accept

  PeerCred who;
  EXPECT_EQ(read_from(sfd, who), "first");
  EXPECT_EQ(who.pid, ::getpid());
  EXPECT_EQ(who.uid, ::getuid());
  EXPECT_EQ(read_from(sfd, who), "second");
  EXPECT_NE(who.pid, ::getpid());
  EXPECT_TRUE(who.pid.has_value());
  EXPECT_EQ(read_from(sfd, who), "thirdfourth");  // one writer: one read
  EXPECT_EQ(who.pid, ::getpid());
  ::close(cfd);
  EXPECT_EQ(read_from(sfd, who), "");
  ::close(sfd);
  ::close(lfd);
  std::filesystem::remove_all(dir);
}

// The image is the file itself: a hard link to it is the same file, a copy is
// not, and a process keeps its image after the file is deleted and another
// file takes its name.
TEST(ProcessImage, IsTheRunningFileNotItsName) {
  auto own = own_image();
  ASSERT_TRUE(own.ok()) << own.error().message();
  auto mine = process_image(::getpid());
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(*mine, *own);

  char dir[] = "/tmp/qximgXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string sleeper = std::string(dir) + "/sleeper";
  std::filesystem::copy_file("/bin/sleep", sleeper);
  Child runner([&] { ::execl(sleeper.c_str(), "sleeper", "30", nullptr); });
  // Wait for the exec: the image leaves this test program.
  qx_test::wait_until(
      [&] {
        auto img = process_image(runner.pid);
        return img && *img != *own;
      },
      10000);
  struct stat st {};
  ASSERT_EQ(::stat(sleeper.c_str(), &st), 0);
  auto img = process_image(runner.pid);
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(*img, (FileId{st.st_dev, st.st_ino}));
  std::filesystem::remove(sleeper);
  std::filesystem::copy_file("/bin/sleep", sleeper);  // a new file under the old name
  ASSERT_EQ(::stat(sleeper.c_str(), &st), 0);
  img = process_image(runner.pid);
  ASSERT_TRUE(img.ok());
  EXPECT_NE(*img, (FileId{st.st_dev, st.st_ino}));
  std::filesystem::remove_all(dir);

  EXPECT_FALSE(process_image(0x3FFFFFF0).ok());
}

// The kept form answers as a fresh look does: about the process that has the
// pid now, following its exec, and not at all once it has ended, as a zombie
// or reaped.
TEST(ProcessImage, KeptDirectoryAnswersAsAFreshLook) {
  auto own = own_image();
  ASSERT_TRUE(own.ok());
  char dir[] = "/tmp/qximgXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string sleeper_exe = std::string(dir) + "/sleeper";
  std::filesystem::copy_file("/bin/sleep", sleeper_exe);
  struct stat st {};
  ASSERT_EQ(::stat(sleeper_exe.c_str(), &st), 0);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  Child sleeper([&] {
    ::close(go[1]);
    char c;
    (void)!::read(go[0], &c, 1);
    ::execl(sleeper_exe.c_str(), "sleeper", "30", nullptr);
  });
  ::close(go[0]);
  for (int i = 0; i < 3; ++i) {
    auto img = kept_process_image(sleeper.pid);
    ASSERT_TRUE(img.ok());
    EXPECT_EQ(*img, *own);
  }
  ::close(go[1]);  // the child execs now
  qx_test::wait_until(
      [&] {
        auto img = kept_process_image(sleeper.pid);
        return img && *img != *own;
      },
      10000);
  auto img = kept_process_image(sleeper.pid);
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(*img, (FileId{st.st_dev, st.st_ino}));
  EXPECT_EQ(*img, *process_image(sleeper.pid));

  const pid_t pid = sleeper.pid;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT), 0);  // a zombie now, not yet reaped
  EXPECT_FALSE(kept_process_image(pid).ok());
  EXPECT_FALSE(process_image(pid).ok());
  sleeper.wait();
  EXPECT_FALSE(kept_process_image(pid).ok());
  EXPECT_FALSE(process_image(pid).ok());
  std::filesystem::remove_all(dir);
}

// A process of a nested pid namespace is never identified: a writer there may
// claim the pid of any process of that namespace.
TEST(ProcessImage, RefusesAProcessOfAnotherPidNamespace) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  Child outer([&] {
    // The outer child stays in our namespace; its children live in the new one.
    if (::unshare(CLONE_NEWPID) != 0 && (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0)) _exit(77);
    pid_t inner = ::fork();
    if (inner == 0) {
      ::close(ready[1]);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    ::waitpid(inner, nullptr, 0);
    _exit(0);
  });
  ::close(ready[1]);
  char c;
  (void)!::read(ready[0], &c, 1);  // end of file: the outer child and the inner one are set up
  ::close(ready[0]);
  int st = 0;
  if (::waitpid(outer.pid, &st, WNOHANG) == outer.pid && WIFEXITED(st) && WEXITSTATUS(st) == 77) {
    outer.pid = -1;
    GTEST_SKIP() << "the kernel refuses new pid namespaces here";
  }
  // The inner child is the outer one's only child.
  std::string children;
  qx_test::wait_until(
      [&] {
        FILE* f = std::fopen(fmt::format("/proc/{}/task/{}/children", outer.pid, outer.pid).c_str(), "r");
        if (f) {
          char buf[64] = {};
          if (std::fgets(buf, sizeof buf, f)) children = buf;
          std::fclose(f);
        }
        return !children.empty();
      },
      10000);
  ASSERT_FALSE(children.empty());
  const pid_t inner = pid_t(std::atoi(children.c_str()));
  auto img = process_image(inner);
  ASSERT_FALSE(img.ok());
  EXPECT_NE(img.error().message().find("another pid namespace"), std::string::npos) << img.error().message();
  EXPECT_FALSE(kept_process_image(inner).ok());
  EXPECT_TRUE(process_image(outer.pid).ok());
  EXPECT_TRUE(kept_process_image(outer.pid).ok());
  ::kill(inner, SIGKILL);
}

}  // namespace
}  // namespace sys
