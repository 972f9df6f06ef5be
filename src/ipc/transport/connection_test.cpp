#include "src/ipc/transport/connection.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <cstring>
#include <thread>

#include <toml++/toml.h>

#include "libs/pvk_common/log/log.h"
#include "src/ipc/message/data.h"
#include "src/ipc/transport/runtime.h"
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
#define CO_ASSERT_OK(r)                                      \
  do {                                                       \
    if (!(r).ok()) {                                         \
      ADD_FAILURE() << #r ": " << fmt::format("{:#}", (r).error()); \
      co_return;                                             \
    }                                                        \
  } while (0)

template <class F>
void run(F body) {
  Runtime rt;
  rt.block_on([&]() -> awaitable<int> {
    co_await body();
    co_return 0;
  }());
}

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
  void put(std::string_view bytes) const { ASSERT_EQ(::write(raw, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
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
    raw = -1;
  }
};

TEST(Deadline, WholeSecondsAndRemainderAndClampedMaximum) {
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
    EXPECT_EQ(open_fd_count(), before);
  }
}

TEST(Connect, RefusedAndMissingFailAtOnceWithTheSystemError) {
  qx_test::TempDir dir;
  const std::string bound = (dir / "bound").string();
  int fd = bind_at(bound, /*listen_too=*/false);
  run([&]() -> awaitable<void> {
    auto start = Clock::now();
    auto r = co_await connect(bound, qx_test::scaled_ms(60'000));
    CO_ASSERT(!(r.ok()));
    EXPECT_EQ(r.error().kind(), pvk_common::IoKind::ConnectionRefused) << fmt::format("{:#}", r.error());
    auto m = co_await connect((dir / "missing").string(), qx_test::scaled_ms(60'000));
    CO_ASSERT(!(m.ok()));
    EXPECT_EQ(m.error().kind(), pvk_common::IoKind::NotFound) << fmt::format("{:#}", m.error());
    EXPECT_LT(Clock::now() - start, qx_test::scaled(30s));  // well before either deadline
  });
  ::close(fd);
}

TEST(Connect, ZeroAndMaximumTimeouts) {
  qx_test::TempDir dir;
  const std::string path = (dir / "s").string();
  int lfd = bind_at(path);
  run([&]() -> awaitable<void> {
    // A local connect completes at its first attempt, so 0 ms suffices.
    auto a = co_await connect(path, 0);
    CO_ASSERT_OK(a);
    auto b = co_await connect(path, UINT64_MAX);
    CO_ASSERT_OK(b);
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
    EXPECT_TRUE(co_await c.send_frame(std::string(64, 'x')));
    EXPECT_EQ(qx_test::to_hex(p.take(6)), "1468656c6c6f");
    EXPECT_EQ(qx_test::to_hex(p.take(2)), "0101");
    EXPECT_EQ(p.take(64), std::string(64, 'x'));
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
  for (const Case& tc : {Case{std::string("\x04" "a", 2), "reset by the peer"},
                         Case{std::string("\x04" "a\x10" "ab", 5), "bytes remaining on stream"}}) {
    Pair p;
    run([&]() -> awaitable<void> {
      Connection c(co_await boost::asio::this_coro::executor, p.ours);
      p.put(tc.before_close);
      p.close_raw();
      auto a = co_await c.next_frame();
      CO_ASSERT_OK(a);
      EXPECT_EQ(a->view(), "a");
      auto b = co_await c.next_frame();
      CO_ASSERT(!(b.ok()));
      EXPECT_EQ(b.error().message(), tc.error);
    });
  }
}

// A frame the socket cannot take at once is written as the peer reads, whole
// and in order with the frames around it.
TEST(ConnectionIo, FrameLargerThanTheSocketTakesGoesOutAsThePeerReads) {
  Pair p;
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 + i / 7);
  // Header of a 4 MiB payload: four bytes, (length << 2) | 3, little-endian.
  const uint64_t h = (uint64_t(big.size()) << 2) | 3;
  std::string header;
  for (int k = 0; k < 4; ++k) header.push_back(char((h >> (8 * k)) & 0xFF));
  std::string got;
  std::thread reader([&] { got = p.take(2 + 4 + big.size() + 2); });
  run([&]() -> awaitable<void> {
    Connection c(co_await boost::asio::this_coro::executor, p.ours);
    EXPECT_TRUE(co_await c.send_frame(std::string_view("a")));
    EXPECT_TRUE(co_await c.send_frame(big));
    EXPECT_TRUE(co_await c.send_frame(std::string_view("b")));
  });
  reader.join();
  EXPECT_TRUE(got == std::string("\x04" "a") + header + big + std::string("\x04" "b")) << "got " << got.size() << " bytes";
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
    for (int i = 0; i < 64 && st.ok(); ++i) st = co_await c.send_frame(chunk);
    CO_ASSERT(!(st.ok()));
    EXPECT_EQ(st.error().kind(), pvk_common::IoKind::BrokenPipe) << fmt::format("{:#}", st.error());
  });
  sigaction(SIGPIPE, &old, nullptr);
}


// ------------------------------------------------------------ messages

// One frame: the header (1 to 4 bytes, little-endian length << 2 | header
// length - 1), then the payload.
std::string frame_of(std::string_view payload) {
  const uint64_t n = payload.size();
  const size_t len = n < (1u << 6) ? 1 : n < (1u << 14) ? 2 : n < (1u << 22) ? 3 : 4;
  const uint64_t h = (n << 2) | (len - 1);
  std::string out;
  for (size_t k = 0; k < len; ++k) out.push_back(char((h >> (8 * k)) & 0xFF));
  return out + std::string(payload);
}

std::string describe(const pvk_common::Result<std::optional<Data>>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  return *r ? (*r)->to_json() : std::string("no message");
}

// A checked connection hands back frames longer than one read whole and
// checked once per frame, takes its requests off the socket as it reads them,
// and answers between them; a connection closed once all was read leaves its
// writer a clean end of stream, not a reset.
TEST(ConnectionIo, CheckedFramesLongerThanOneReadArriveWhole) {
  Pair p;
  int on = 1;
  ASSERT_EQ(::setsockopt(p.ours, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  // Bytes the writer has written that the reader has not taken yet.
  auto unread = [&] {
    int n = -1;
    EXPECT_EQ(::ioctl(p.raw, SIOCOUTQ, &n), 0);
    return n;
  };
  const std::string big(100 * 1024, 'b');
  std::thread writer([&] { p.put(frame_of(big) + frame_of("small")); });
  int checks = 0;
  run([&]() -> awaitable<void> {
    Connection conn(co_await boost::asio::this_coro::executor, p.ours);
    conn.check_senders([&](const sys::PeerCred& who) {
      ++checks;
      return who.pid == ::getpid();
    });
    auto one = co_await conn.next_frame();
    CO_ASSERT_OK(one);
    EXPECT_EQ(one->to_string(), big);
    writer.join();
    auto two = co_await conn.next_frame();
    CO_ASSERT_OK(two);
    EXPECT_EQ(two->to_string(), "small");
    EXPECT_EQ(unread(), 0);
    CO_ASSERT(co_await conn.send_frame(std::string_view("answer")));
    p.put(frame_of("last"));
    auto three = co_await conn.next_frame();
    CO_ASSERT_OK(three);
    EXPECT_EQ(three->to_string(), "last");
  });
  if (writer.joinable()) writer.join();
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(p.take(7), frame_of("answer"));
  char byte = 0;
  EXPECT_EQ(::read(p.raw, &byte, 1), 0) << strerror(errno);
}

// With the writers checked, each frame is shown to the check with every process
// that wrote bytes of it, however the bytes were split between reads; a frame
// with a refused writer is never returned and ends the connection.
TEST(ConnectionIo, EveryWriterOfAFrameIsChecked) {
  Pair p;
  int on = 1;
  ASSERT_EQ(::setsockopt(p.ours, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  const pid_t me = ::getpid();
  auto write_as_child = [&](std::string_view bytes) {
    pid_t child = ::fork();
    if (child == 0) _exit(::write(p.raw, bytes.data(), bytes.size()) == ssize_t(bytes.size()) ? 0 : 1);
    int st = 0;
    ::waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    return child;
  };
  // Frame "one" and the header of frame "two" in one write; the rest of "two"
  // from this process; frame "three" begun by a child and finished here.
  p.put("\x0c" "one" "\x0c");
  p.put("two");
  const pid_t child = write_as_child("\x14" "th");
  p.put("ree");
  std::vector<std::vector<pid_t>> seen;
  run([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Connection conn(ex, p.ours);
    seen.emplace_back();
    conn.check_senders([&](const sys::PeerCred& who) {
      seen.back().push_back(who.pid.value_or(0));
      return who.pid == me && who.uid == ::getuid();
    });
    auto one = co_await conn.next_frame();
    CO_ASSERT_OK(one);
    EXPECT_EQ(one->to_string(), "one");
    seen.emplace_back();
    auto two = co_await conn.next_frame();
    CO_ASSERT_OK(two);
    EXPECT_EQ(two->to_string(), "two");
    seen.emplace_back();
    auto three = co_await conn.next_frame();
    CO_ASSERT(!three.ok());
    EXPECT_EQ(three.error().message(), "request from a refused sender");
    p.put("\x0c" "own");  // nothing is read after a refusal
    auto after = co_await conn.next_frame();
    CO_ASSERT(!after.ok());
    EXPECT_EQ(after.error().message(), "reset by the peer");
  });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::vector<pid_t>{me});
  EXPECT_EQ(seen[1], std::vector<pid_t>{me});
  // The child's bytes came first; the check stops at the first refusal.
  EXPECT_EQ(seen[2], std::vector<pid_t>{child});
}

TEST(ConnectionMessages, DroppedFramesLeaveTheConnectionUsableUntilTheEnd) {
  Pair p;
  // Each frame and what one call of next() gives for it, in order; after the
  // peer closes, every call reports the end again.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {frame_of("\xff"), "no message"},                                // not UTF-8
      {frame_of("\xEF\xBB\xBF{\"t\":\"Close\"}"), "no message"},        // byte-order mark
      {frame_of("{\"t\":\"Close\",\"x\":\"\xC0\x80\"}"), "no message"},  // invalid inside a skipped member
      {frame_of(""), "no message"},
      {frame_of("{\"t\":\"Close\"}x"), "no message"},
      {frame_of("{\"t\":\"Close\"}\n"), R"({"t":"Close"})"},
      {frame_of(R"({"c":"s","t":"SystemInfo"})"), R"({"t":"SystemInfo","c":"s"})"},
  };
  run([&]() -> awaitable<void> {
    Connection c(co_await boost::asio::this_coro::executor, p.ours);
    for (const auto& [frame, want] : steps) {
      p.put(frame);
      EXPECT_EQ(describe(co_await c.next()), want) << testing::PrintToString(frame);
    }
    p.close_raw();
    for (int k = 0; k < 3; ++k) EXPECT_EQ(describe(co_await c.next()), "error: reset by the peer");
  });
}

// Sending sizes the text by masking the secrets in place: the frame carries the
// real values, and the message afterwards is exactly what it was.
TEST(ConnectionMessages, SendCarriesSecretsAndLeavesTheMessageAsItWas) {
  Pair p;
  pvk_common::config::Config c1;
  c1.password = std::string("pass\x01\"word", 10);
  c1.salt = "s";  // short enough to live inside the string object
  c1.key_pair = {pvk_common::config::Bytes(64, 0xA5), pvk_common::config::Bytes(32, 7)};
  pvk_common::config::Config2 c2;
  c2.unlock_pin = "1234";
  Data message(Data::SyncConfig{std::make_pair(c1, c2)});
  const Data before = message;
  run([&]() -> awaitable<void> {
    Connection c(co_await boost::asio::this_coro::executor, p.ours);
    CO_ASSERT_OK(co_await c.send(message));
  });
  EXPECT_EQ(message, before);
  const std::string frame = frame_of(before.to_json());
  EXPECT_EQ(p.take(frame.size()), frame);
}

TEST(ConnectionMessages, SendWritesOneFrameAndMessagesArriveInOrder) {
  Pair p;
  // Built outside the coroutine (GCC 12 mishandles braced string initialisers there).
  Data cm_err = Data::CmErr{"\xC3\xA9"};
  Data options = Data::Options{StringMap{{"a", "b"}}};
  run([&]() -> awaitable<void> {
    Connection c(co_await boost::asio::this_coro::executor, p.ours);
    CO_ASSERT_OK(co_await c.send(cm_err));
    CO_ASSERT_OK(co_await c.send(Data(Data::Close{})));
    const std::string want = frame_of("{\"t\":\"CmErr\",\"c\":\"\xC3\xA9\"}") + frame_of(R"({"t":"Close"})");
    EXPECT_EQ(p.take(want.size()), want);
    // Back through a second connection on the other end.
    Connection peer(co_await boost::asio::this_coro::executor, std::exchange(p.raw, -1));
    fcntl(peer.native_handle(), F_SETFL, fcntl(peer.native_handle(), F_GETFL) | O_NONBLOCK);
    CO_ASSERT_OK(co_await peer.send(options));
    CO_ASSERT_OK(co_await peer.send(Data(Data::NatType{7})));
    EXPECT_EQ(describe(co_await c.next()), R"({"t":"Options","c":{"a":"b"}})");
    EXPECT_EQ(describe(co_await c.next()), R"({"t":"NatType","c":7})");
  });
}

TEST(ConnectionMessages, EndInsideAFrameAndAReadErrorAreReportedOnce) {
  {
    Pair p;
    run([&]() -> awaitable<void> {
      Connection c(co_await boost::asio::this_coro::executor, p.ours);
      p.put(frame_of(R"({"t":"Close"})") + std::string("\x10{\"", 3));
      p.close_raw();
      EXPECT_EQ(describe(co_await c.next()), R"({"t":"Close"})");
      EXPECT_EQ(describe(co_await c.next()), "error: bytes remaining on stream");
      EXPECT_EQ(describe(co_await c.next()), "error: reset by the peer");
    });
  }
  {
    // The peer closes with our message unread in its queue: the read fails
    // (connection reset), once; the end follows.
    Pair p;
    run([&]() -> awaitable<void> {
      Connection c(co_await boost::asio::this_coro::executor, p.ours);
      CO_ASSERT_OK(co_await c.send(Data(Data::Close{})));
      p.close_raw();
      auto first = co_await c.next();
      CO_ASSERT(!first.ok());
      EXPECT_EQ(first.error().kind(), pvk_common::IoKind::ConnectionReset);
      EXPECT_NE(first.error().message(), "reset by the peer");
      EXPECT_EQ(describe(co_await c.next()), "error: reset by the peer");
    });
  }
}

TEST(ConnectionMessages, NextTimeoutKeepsHalfAMessageForTheNextCall) {
  Pair p;
  const std::string frame = frame_of(R"({"t":"Theme","c":"dark"})");
  run([&]() -> awaitable<void> {
    Connection c(co_await boost::asio::this_coro::executor, p.ours);
    p.put(frame.substr(0, 9));
    EXPECT_EQ(describe(co_await c.next_timeout(20)), "error: deadline has elapsed");
    p.put(frame.substr(9));
    EXPECT_EQ(describe(co_await c.next_timeout(1000)), R"({"t":"Theme","c":"dark"})");
  });
}

// A value JSON has no form for (a float that is not finite) is refused by the
// writer with a logged error: nothing is sent, and the connection goes on.
TEST(ConnectionMessages, SendRefusesFloatsThatAreNotFinite) {
  auto cursor_at = [](float x, float y) {
    Cursor cur{};
    cur.x = x;
    cur.y = y;
    return Data(Data::Whiteboard{{"w", CustomEvent(cur)}});
  };
  auto sync_with = [](double f) {
    auto* tab = new toml::table();
    tab->insert("score", f);
    pvk_common::config::Config2 c2;
    c2.trusted_devices_v2 = pvk_common::config::TomlValue(std::shared_ptr<const toml::node>(tab));
    return Data(Data::SyncConfig{std::make_pair(pvk_common::config::Config{}, c2)});
  };
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Data message;
    bool refused;
  };
  Case cases[] = {
      {cursor_at(1.5f, -2.0f), false},
      {cursor_at(kNaN, 0), true},
      {cursor_at(0, kInf), true},
      {cursor_at(-kInf, 0), true},
      {sync_with(0.25), false},
      {sync_with(std::numeric_limits<double>::quiet_NaN()), true},
      {sync_with(-std::numeric_limits<double>::infinity()), true},
  };
  for (Case& tc : cases) {
    Pair p;
    pvk_common::log::Capture cap;
    run([&]() -> awaitable<void> {
      Connection c(co_await boost::asio::this_coro::executor, p.ours);
      auto st = co_await c.send(tc.message);
      EXPECT_EQ(!st.ok(), tc.refused) << tc.message.to_json();
      CO_ASSERT_OK(co_await c.send(Data(Data::Close{})));
    });
    const std::string close = frame_of(R"({"t":"Close"})");
    if (tc.refused) {
      EXPECT_EQ(p.take(close.size()), close);  // the refused message left no bytes
      size_t errors = 0;
      for (const auto& l : cap.lines())
        errors += l.level == pvk_common::log::Level::Error && l.message.find("not finite") != std::string::npos;
      EXPECT_EQ(errors, 1u);
    } else {
      // A finite value is sent and reads back equal.
      const std::string frame = frame_of(tc.message.to_json());
      std::string got = p.take(frame.size());
      EXPECT_EQ(got, frame);
      auto back = data_from_frame(std::string_view(got).substr(got.size() - tc.message.to_json().size()));
      ASSERT_TRUE(back.has_value()) << got;
      EXPECT_EQ(*back, tc.message);
    }
  }
}

}  // namespace
}  // namespace libquendrix::ipc
