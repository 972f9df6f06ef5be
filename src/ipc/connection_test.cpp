/*
 * Exercises connecting, framing, timeouts and closing on real local sockets. Each test drives its
 * coroutine to the end on a Runtime of its own, through run, while the other end of the socket is
 * a plain descriptor that the test reads and writes directly. That descriptor blocks the same
 * thread the coroutine runs on, so a test reads from it only what has already been sent.
 */
#include "src/ipc/connection.h"

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <cstring>

#include "src/ipc/runtime.h"
#include "tests/support/support.h"

namespace libquendrix::ipc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fatal assertions inside coroutines (the gtest ones use `return`).
#define CO_ASSERT(cond)                                      \
  do {                                                       \
    if (!(cond)) {                                           \
      ADD_FAILURE() << "assertion failed: " #cond;           \
      co_return;                                             \
    }                                                        \
  } while (0)
// Takes a result with ok() and error(), and prints the error before leaving the coroutine.
#define CO_ASSERT_OK(r)                                      \
  do {                                                       \
    if (!(r).ok()) {                                         \
      ADD_FAILURE() << #r ": " << fmt::format("{:#}", (r).error()); \
      co_return;                                             \
    }                                                        \
  } while (0)

// The coroutine keeps its captures in the lambda object, not in its own frame. Both lambdas here
// last until block_on returns, so references into the test stay valid throughout.
template <class F>
void run(F body) {
  Runtime rt;
  rt.block_on([&]() -> awaitable<int> {
    co_await body();
    co_return 0;
  }());
}

// The count includes ".", ".." and the descriptor opendir itself opens. These add the same amount
// each time, so only comparisons between two counts mean anything.
int open_fd_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

// A listening (or, with listen_too false, merely bound) local socket at `path`.
int bind_at(const std::string& path, bool listen_too = true) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path must be shorter than sun_path. The zeroed structure then supplies the terminating
  // NUL, which is not copied.
  std::memcpy(a.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  if (listen_too) {
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  return fd;
}

// One end wrapped as a Connection, the other a plain blocking descriptor.
struct Pair {
  int raw = -1;
  int ours = -1;
  // Only `ours` is made non-blocking. The destructor closes only `raw`, because each test passes
  // `ours` to a Connection.
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    raw = fds[0];
    ours = fds[1];
    int fl = fcntl(ours, F_GETFL);
    fcntl(ours, F_SETFL, fl | O_NONBLOCK);
  }
  ~Pair() {
    if (raw >= 0) ::close(raw);
  }
  // A failed ASSERT_EQ returns from put alone; the calling test carries on.
  void put(std::string_view bytes) const { ASSERT_EQ(::write(raw, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // A stream read may return fewer bytes than asked, hence the loop. At end of stream or on an
  // error the result is short, so the caller's comparison fails; with the peer open and silent it
  // blocks.
  std::string take(size_t n) const {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::read(raw, out.data() + got, n - got);
      if (k <= 0) break;
      got += size_t(k);
    }
    out.resize(got);
    return out;
  }
  void close_raw() {
    ::close(raw);
    // Keeps the destructor from closing the number again, which by then could belong to another
    // descriptor.
    raw = -1;
  }
};

TEST(Deadline, WholeSecondsAndRemainderAndClampedMaximum) {
  // Taken once, so that the expected deadlines can be compared exactly.
  const auto now = Clock::now();
  EXPECT_EQ(deadline_after(now, 0), now);
  EXPECT_EQ(deadline_after(now, 1500), now + 1500ms);
  EXPECT_EQ(deadline_after(now, 999), now + 999ms);
  // Beyond the clock's range: 30 years of 365 days instead, not an overflow.
  EXPECT_EQ(deadline_after(now, UINT64_MAX), now + std::chrono::seconds(946'080'000));
  EXPECT_EQ(deadline_after(now, uint64_t(INT64_MAX)), now + std::chrono::seconds(946'080'000));
}

TEST(Connect, PathRules) {
  qx_test::TempDir dir;
  struct Case {
    std::string path;
    bool invalid_input;
  };
  // Must not exceed 103 bytes, or the unsigned 103 - base.size() below wraps round to a huge
  // length.
  std::string base = dir.path().string() + "/";
  std::vector<Case> cases = {
      {base + std::string(103 - base.size(), 'a'), false},  // 103 bytes: accepted, nothing there
      {base + std::string(104 - base.size(), 'b'), true},   // 104 bytes: refused
      {base + std::string("x\0y", 3), true},                // NUL inside
  };
  for (const auto& c : cases) {
    int before = open_fd_count();
    run([&]() -> awaitable<void> {
      auto r = co_await connect(c.path, 1000);
      EXPECT_FALSE(r.ok()) << c.path.size();
      if (!r.ok()) {
        EXPECT_EQ(r.error().kind(), c.invalid_input ? pvk_common::IoKind::InvalidInput : pvk_common::IoKind::NotFound)
            << fmt::format("{:#}", r.error());
      }
    });
    // Counted after run has destroyed its Runtime, so a descriptor left behind by either the
    // runtime or the failed connect shows up.
    EXPECT_EQ(open_fd_count(), before);
  }
}

TEST(Connect, RefusedAndMissingFailAtOnceWithTheSystemError) {
  qx_test::TempDir dir;
  const std::string bound = (dir / "bound").string();
  // Binding creates the socket file, but without listen nobody takes connections: the path is
  // found and the connect refused.
  int fd = bind_at(bound, /*listen_too=*/false);
  run([&]() -> awaitable<void> {
    auto start = Clock::now();
    auto r = co_await connect(bound, 60'000);
    CO_ASSERT(!(r.ok()));
    EXPECT_EQ(r.error().kind(), pvk_common::IoKind::ConnectionRefused) << fmt::format("{:#}", r.error());
    auto m = co_await connect((dir / "missing").string(), 60'000);
    CO_ASSERT(!(m.ok()));
    EXPECT_EQ(m.error().kind(), pvk_common::IoKind::NotFound) << fmt::format("{:#}", m.error());
    EXPECT_LT(Clock::now() - start, 30s);  // well before either deadline
  });
  ::close(fd);
}

TEST(Connect, ZeroAndMaximumTimeouts) {
  qx_test::TempDir dir;
  const std::string path = (dir / "s").string();
  // The listen backlog completes both connects below before any accept is called, so one thread
  // can play both sides.
  int lfd = bind_at(path);
  run([&]() -> awaitable<void> {
    // A local connect completes at its first attempt, so 0 ms suffices.
    auto a = co_await connect(path, 0);
    CO_ASSERT_OK(a);
    auto b = co_await connect(path, UINT64_MAX);
    CO_ASSERT_OK(b);
    // Pending connections are accepted in the order they were made, so sa is the other end of a
    // and sb that of b.
    int sa = ::accept(lfd, nullptr, nullptr);
    int sb = ::accept(lfd, nullptr, nullptr);
    // Nothing to read: a 0 ms read expires...
    auto none = co_await a->next_frame_timeout(0);
    CO_ASSERT(!(none.ok()));
    EXPECT_EQ(none.error().message(), "deadline has elapsed");
    // ...but a frame already there is taken before the deadline is looked at.
    CO_ASSERT(::write(sa, "\x0c" "abc", 4) == 4);
    auto got = co_await a->next_frame_timeout(0);
    CO_ASSERT_OK(got);
    EXPECT_EQ(got->view(), "abc");
    // The header is 2 << 2 = 8 for two bytes of payload.
    CO_ASSERT(::write(sb, "\x08" "hi", 3) == 3);
    auto big = co_await b->next_frame_timeout(UINT64_MAX);
    CO_ASSERT_OK(big);
    EXPECT_EQ(big->view(), "hi");
    ::close(sa);
    ::close(sb);
  });
  ::close(lfd);
}

TEST(ConnectionIo, FramesOnTheWireAndInOrder) {
  Pair p;
  run([&]() -> awaitable<void> {
    Connection c(co_await boost::asio::this_coro::executor, p.ours);
    // Header: length << 2 | (header bytes - 1), little-endian.
    EXPECT_TRUE(co_await c.send_frame(std::string_view("hello")));
    // 64 is the first length that needs a second header byte: 63 << 2 = 252 still fits in one,
    // while 64 << 2 = 256 does not.
    EXPECT_TRUE(co_await c.send_frame(std::string(64, 'x')));
    // Five bytes of payload give the header 5 << 2 = 20, which is 0x14.
    EXPECT_EQ(qx_test::to_hex(p.take(6)), "1468656c6c6f");
    // (64 << 2) | 1 = 257 = 0x0101, so both header bytes are 01.
    EXPECT_EQ(qx_test::to_hex(p.take(2)), "0101");
    EXPECT_EQ(p.take(64), std::string(64, 'x'));
    // Both frames arrive in a single write, so reading the first must not lose the bytes of the
    // second.
    p.put(std::string("\x04" "a\x04" "b", 4));
    auto one = co_await c.next_frame();
    auto two = co_await c.next_frame();
    CO_ASSERT(one.ok() && two.ok());
    EXPECT_EQ(one->view(), "a");
    EXPECT_EQ(two->view(), "b");
  });
}

TEST(ConnectionIo, HalfAFrameAcrossATimeoutIsKept) {
  Pair p;
  run([&]() -> awaitable<void> {
    Connection c(co_await boost::asio::this_coro::executor, p.ours);
    std::string payload = "0123456789";
    std::string frame = std::string(1, char(payload.size() << 2)) + payload;
    // The header is 10 << 2 = 40, so these five bytes are the header and "0123"; six more complete
    // the frame.
    p.put(frame.substr(0, 5));
    auto first = co_await c.next_frame_timeout(30);
    CO_ASSERT(!(first.ok()));
    EXPECT_EQ(first.error().message(), "deadline has elapsed");
    p.put(frame.substr(5));
    auto second = co_await c.next_frame_timeout(5000);
    CO_ASSERT_OK(second);
    EXPECT_EQ(second->view(), payload);
  });
}

TEST(ConnectionIo, EndOfStreamBetweenAndInsideFrames) {
  struct Case {
    std::string before_close;
    std::string error;
  };
  // In the second row 0x10 announces 16 >> 2 = 4 bytes, but only two arrive before the close, so
  // the stream ends inside a frame.
  for (const Case& tc : {Case{std::string("\x04" "a", 2), "reset by the peer"},
                         Case{std::string("\x04" "a\x10" "ab", 5), "bytes remaining on stream"}}) {
    Pair p;
    run([&]() -> awaitable<void> {
      Connection c(co_await boost::asio::this_coro::executor, p.ours);
      p.put(tc.before_close);
      p.close_raw();
      // The complete frame written before the close is still delivered; the end of the stream
      // shows only at the next read.
      auto a = co_await c.next_frame();
      CO_ASSERT_OK(a);
      EXPECT_EQ(a->view(), "a");
      auto b = co_await c.next_frame();
      CO_ASSERT(!(b.ok()));
      EXPECT_EQ(b.error().message(), tc.error);
    });
  }
}

TEST(ConnectionIo, WritingToAClosedPeerIsAnErrorNotASignal) {
  // The default disposition would end the process on a broken pipe.
  struct sigaction old {}, dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  Pair p;
  run([&]() -> awaitable<void> {
    Connection c(co_await boost::asio::this_coro::executor, p.ours);
    p.close_raw();
    std::string chunk(64 * 1024, 'z');
    pvk_common::Status st;
    // Stops at the first failed send. The bound of 64 chunks, 4 MiB in all, makes the test fail
    // instead of looping on if no send ever reports an error.
    for (int i = 0; i < 64 && st.ok(); ++i) st = co_await c.send_frame(chunk);
    CO_ASSERT(!(st.ok()));
    EXPECT_EQ(st.error().kind(), pvk_common::IoKind::BrokenPipe) << fmt::format("{:#}", st.error());
  });
  // Reached even when a CO_ASSERT fails, since that leaves only the coroutine; the changed
  // disposition does not leak into later tests.
  sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace libquendrix::ipc
