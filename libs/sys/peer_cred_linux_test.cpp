#include "libs/sys/peer_cred.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace sys {
namespace {

// A child that keeps a descriptor until killed.
struct Holder {
  pid_t pid = -1;
  explicit Holder(int keep_fd, int close_fd) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      if (close_fd >= 0) ::close(close_fd);
      (void)keep_fd;
      ::close(ready[0]);
      ::close(ready[1]);  // tells the parent the fork is complete
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    (void)::read(ready[0], &c, 1);
    ::close(ready[0]);
  }
  ~Holder() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(PeerEndHolders, EveryProcessHoldingTheOtherEnd) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // This process holds both ends; a child keeps a copy of sv[1] only.
  std::optional<Holder> child(std::in_place, sv[1], sv[0]);
  ASSERT_GT(child->pid, 0);
  auto holders = peer_end_holders(sv[0]);
  ASSERT_TRUE(holders.ok()) << holders.error().message();
  std::vector<pid_t> want = {::getpid(), child->pid};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*holders, want);

  // The end seen from the other side: only this process holds sv[0].
  auto other = peer_end_holders(sv[1]);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, std::vector<pid_t>{::getpid()});

  // Once every holder has closed the other end, there is no peer to name.
  ::close(sv[1]);
  child.reset();
  EXPECT_FALSE(peer_end_holders(sv[0]).ok());
  ::close(sv[0]);

  // Not a socket at all.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(peer_end_holders(p[0]).ok());
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace sys
