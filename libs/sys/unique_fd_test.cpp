#include "libs/sys/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

namespace sys {
namespace {

static_assert(!std::is_copy_constructible_v<UniqueFd> && !std::is_copy_assignable_v<UniqueFd>);

// A pipe whose write end is watched through its read end: the read end sees
// end-of-file exactly when the last write end is closed.
struct WatchedPipe {
  int read_end = -1;
  int write_end = -1;
  WatchedPipe() {
    int fd[2];
    EXPECT_EQ(::pipe2(fd, O_CLOEXEC | O_NONBLOCK), 0);
    read_end = fd[0];
    write_end = fd[1];
  }
  ~WatchedPipe() { ::close(read_end); }
  // True once the write end is closed; an open, empty pipe would block.
  bool write_end_closed() const {
    char c;
    return ::read(read_end, &c, 1) == 0;
  }
};

TEST(UniqueFd, MovedFromOwnerDoesNotClose) {
  WatchedPipe p;
  {
    UniqueFd first(p.write_end);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    {
      UniqueFd third;
      third = std::move(second);
      EXPECT_FALSE(second.valid());
      EXPECT_EQ(third.get(), p.write_end);
      UniqueFd gone(std::move(third));
    }  // the last owner closes
    EXPECT_TRUE(p.write_end_closed());
  }  // the moved-from owners close nothing: a second close would fail or hit a reused number
  EXPECT_EQ(::fcntl(p.write_end, F_GETFD), -1);
}

TEST(UniqueFd, MoveAssignAndResetCloseTheDescriptorHeld) {
  WatchedPipe a, b;
  UniqueFd owner(a.write_end);
  owner = UniqueFd(b.write_end);
  EXPECT_TRUE(a.write_end_closed());
  EXPECT_FALSE(b.write_end_closed());
  owner.reset();
  EXPECT_TRUE(b.write_end_closed());
  EXPECT_FALSE(owner);
}

TEST(UniqueFd, ReleaseHandsOverWithoutClosing) {
  WatchedPipe p;
  int fd = -1;
  {
    UniqueFd owner(p.write_end);
    fd = owner.release();
    EXPECT_FALSE(owner.valid());
  }
  EXPECT_FALSE(p.write_end_closed());
  ::close(fd);
  EXPECT_TRUE(p.write_end_closed());
}

}  // namespace
}  // namespace sys
