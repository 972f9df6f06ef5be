/*
 * Runs the socket preparation against real directories under /tmp and checks what it leaves on
 * disk: owners, modes, the socket and the pid file. Tests of the fixture first plant a state (a
 * foreign directory, a link, an old pid file, a dead socket) at the path the channel will use,
 * then prepare the channel and compare. They need root, because they hand files to another uid and
 * expect the repair that only root performs. The last test calls the entry removal directly in a
 * temporary directory and needs no fixture.
 */
#include "src/ipc/endpoint/ipc_fs.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>


#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/log.h"
#include "libs/sys/local_socket.h"
#include "libs/sys/peer_cred.h"
#include "libs/sys/unique_fd.h"
#include "src/ipc/transport/connection.h"
#include "src/ipc/transport/runtime.h"
#include "src/ipc/endpoint/server.h"
#include "tests/support/support.h"
#include "libs/pvk_common/log/detached.h"

namespace libquendrix::ipc {
namespace {

namespace fsys = std::filesystem;
// Must differ from 0: with the tests' effective uid of 0, a foreign owner is what triggers the
// directory's chown and the pid file's refusal.
constexpr uid_t kOtherUid = 65534;

// Reports a symbolic link as itself, so a check for a socket or regular file fails if a link still
// stands there. On failure the result is all zeros and the test goes on.
struct stat lstat_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// A fresh application name per test, so the channel directories of tests
// running in parallel never meet.
class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: directory owners and the root-only repair are checked";
    static std::atomic<int> n{0};
    // The process id separates test processes and the counter separates tests within one: process
    // 4242 starts with "QxEp4242n0", so its directory is /tmp/QxEp4242n0-service.
    app_ = fmt::format("QxEp{}n{}", ::getpid(), n++);
    pvk_common::config::set_app_name(app_);
    dir_ = "/tmp/" + app_ + "-service";
    sock_ = dir_ + "/ipc_service";
  }
  void TearDown() override {
    std::error_code ec;
    for (auto p : {dir_, dir_ + "-target", "/tmp/" + app_ + "-0"}) fsys::remove_all(p, ec);
  }
  // The runtime ends with this call; the listener outlives it because it holds nothing but a
  // descriptor.
  Result<Listener> prepare(std::string postfix = "_service") {
    Runtime rt;
    return rt.block_on(prepare_socket(std::move(postfix)));
  }
  // The chmod sets the exact bits, since the umask cuts the mode given to mkdir: a 0777 passed
  // there under umask 022 would give 0755.
  void make_dir(mode_t mode, uid_t owner) {
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir_.c_str(), owner, 0), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), mode), 0);
  }
  std::string app_, dir_, sock_;
};

// A client may connect and write the moment the socket exists, before the
// server accepts: on the protected channel those bytes must still arrive with
// the writer's credentials, or its first request would be refused.
TEST_F(Endpoint, ProtectedListenerDeliversTheWriterOfBytesQueuedBeforeTheAccept) {
  auto l = prepare("_service");
  ASSERT_TRUE(l.ok()) << fmt::format("{:#}", l.error());
  sys::UniqueFd client(sys::open_local_stream_socket());
  ASSERT_TRUE(client);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path is copied without its terminator; the zeroed address supplies it.
  std::memcpy(addr.sun_path, sock_.data(), sock_.size());
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << errno;
  ASSERT_EQ(::send(client.get(), "x", 1, MSG_NOSIGNAL), 1);

  int fd = -1;
  // The listener is non-blocking, so an accept may find nothing yet and return -1; the lambda
  // retries and leaves the descriptor in `fd`.
  ASSERT_TRUE(qx_test::wait_until([&] { return (fd = sys::accept_local_connection(l->fd())) >= 0; }, 5000));
  sys::UniqueFd accepted(fd);
  char byte = 0;
  sys::PeerCred writer;
  ASSERT_TRUE(qx_test::wait_until([&] { return sys::recv_with_sender(fd, &byte, 1, writer) == 1; }, 5000));
  EXPECT_EQ(writer.pid, std::optional<pid_t>(::getpid()));
  EXPECT_EQ(writer.uid, std::optional<uid_t>(::geteuid()));
}

TEST_F(Endpoint, MissingDirectoryCreatedWithTheModesOfItsChannel) {
  struct Case {
    std::string postfix;
    std::string dir;
    mode_t dir_mode, sock_mode;
  };
  // The empty postfix is the unprotected case: its socket is named plain "ipc", and both modes
  // shut out other users.
  for (const Case& c : {Case{"_service", dir_, 0711, 0666}, Case{"", "/tmp/" + app_ + "-0", 0700, 0600}}) {
    auto l = prepare(c.postfix);
    ASSERT_TRUE(l.ok()) << fmt::format("{:#}", l.error());
    const std::string sock = c.dir + "/ipc" + c.postfix;
    auto d = lstat_of(c.dir);
    EXPECT_TRUE(S_ISDIR(d.st_mode));
    // The mask 07777 also covers the set-id and sticky bits, so a stray one fails the comparison.
    EXPECT_EQ(d.st_mode & 07777, c.dir_mode);
    EXPECT_EQ(d.st_uid, 0u);
    auto s = lstat_of(sock);
    EXPECT_TRUE(S_ISSOCK(s.st_mode));
    EXPECT_EQ(s.st_mode & 07777, c.sock_mode);
    auto p = lstat_of(sock + ".pid");
    EXPECT_TRUE(S_ISREG(p.st_mode));
    EXPECT_EQ(p.st_mode & 07777, 0600u);
    EXPECT_EQ(qx_test::read_file(sock + ".pid"), std::to_string(::getpid()));
  }
}

TEST_F(Endpoint, PidFileOfAnEarlierRunHoldsOnlyThisProcessId) {
  // Owner and mode are already right, so nothing is repaired or scrubbed and the old pid file
  // survives to be overwritten.
  make_dir(0711, 0);
  // Longer than any process id, so that a write without the cut leaves a tail.
  qx_test::write_file(sock_ + ".pid", "123456789012345678\n");
  // The mode given to open applies only to a file it creates, so an existing 0644 file ends at
  // 0600 only through the explicit fchmod.
  ASSERT_EQ(::chmod((sock_ + ".pid").c_str(), 0644), 0);
  auto l = prepare();
  ASSERT_TRUE(l.ok()) << fmt::format("{:#}", l.error());
  EXPECT_EQ(qx_test::read_file(sock_ + ".pid"), std::to_string(::getpid()));
  EXPECT_EQ(lstat_of(sock_ + ".pid").st_mode & 07777, 0600u);
}

TEST_F(Endpoint, SymlinkOrFileInPlaceOfTheDirectoryIsRefused) {
  const std::string target = dir_ + "-target";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  // A mode different from the wanted 0711 makes a followed link visible: the repair would have
  // changed it.
  ASSERT_EQ(::chmod(target.c_str(), 0777), 0);
  for (bool as_link : {true, false}) {
    if (as_link) {
      ASSERT_EQ(::symlink(target.c_str(), dir_.c_str()), 0);
    } else {
      qx_test::write_file(dir_, "not a directory");
    }
    auto l = prepare();
    ASSERT_FALSE(l.ok());
    EXPECT_TRUE(l.error().message().starts_with(fmt::format(
        "failed to open ipc parent dir (no-follow): postfix=_service, parent={}, err=", dir_)))
        << l.error().message();
    EXPECT_TRUE(fsys::is_empty(target));
    EXPECT_EQ(lstat_of(target).st_mode & 07777, 0777u);
    ::unlink(dir_.c_str());
  }
}

TEST_F(Endpoint, ForeignOpenDirectoryIsRepairedAndScrubbed) {
  make_dir(0777, kOtherUid);
  qx_test::write_file(sock_, "planted");
  // This file has to go in the scrub: left in place, its foreign owner would make the pid write
  // fail and the "1" would remain.
  qx_test::write_file(sock_ + ".pid", "1");
  ASSERT_EQ(::chown((sock_ + ".pid").c_str(), kOtherUid, 0), 0);
  auto l = prepare();
  ASSERT_TRUE(l.ok()) << fmt::format("{:#}", l.error());
  auto d = lstat_of(dir_);
  EXPECT_EQ(d.st_uid, 0u);
  EXPECT_EQ(d.st_mode & 07777, 0711u);
  EXPECT_TRUE(S_ISSOCK(lstat_of(sock_).st_mode));
  auto p = lstat_of(sock_ + ".pid");
  EXPECT_EQ(p.st_uid, 0u);
  EXPECT_EQ(qx_test::read_file(sock_ + ".pid"), std::to_string(::getpid()));
}

TEST_F(Endpoint, SymlinkAsSocketEntryIsRemovedNotFollowed) {
  make_dir(0711, 0);
  const std::string target = dir_ + "-target";
  qx_test::write_file(target, "keep");
  // Bind fails on any existing entry, even a link, so success here means the link itself was
  // unlinked first.
  ASSERT_EQ(::symlink(target.c_str(), sock_.c_str()), 0);
  auto l = prepare();
  ASSERT_TRUE(l.ok()) << fmt::format("{:#}", l.error());
  EXPECT_TRUE(S_ISSOCK(lstat_of(sock_).st_mode));
  EXPECT_EQ(qx_test::read_file(target), "keep");
}

TEST_F(Endpoint, UnusablePidFileIsLeftAloneAndTheServerStillStarts) {
  const std::string pid = sock_ + ".pid";
  const std::string target = dir_ + "-target";
  struct Case {
    bool symlink;
    std::string warning;
  };
  for (const Case& c :
       {Case{true, fmt::format("failed to open pid file with no-follow '{}': ", pid)},
        Case{false, fmt::format("pid file owner mismatch: expected uid 0, got {} for '{}'", kOtherUid, pid)}}) {
    // A directory that needs no repair is essential here, as a scrub would remove the planted pid
    // file before the write meets it.
    make_dir(0711, 0);
    if (c.symlink) {
      qx_test::write_file(target, "keep");
      ASSERT_EQ(::symlink(target.c_str(), pid.c_str()), 0);
    } else {
      qx_test::write_file(pid, "keep");
      ASSERT_EQ(::chown(pid.c_str(), kOtherUid, 0), 0);
    }
    pvk_common::log::Capture cap;
    auto l = prepare();
    ASSERT_TRUE(l.ok()) << fmt::format("{:#}", l.error());
    EXPECT_EQ(qx_test::read_file(c.symlink ? target : pid), "keep");
    auto lines = cap.find(fmt::format("Failed to write pid file for postfix '_service', path='{}', err={}", pid,
                                      c.warning),
                          pvk_common::log::Level::Warn);
    EXPECT_EQ(lines.size(), 1u) << c.warning;
    std::error_code ec;
    // The next case calls mkdir on the same path, which fails while the directory exists.
    fsys::remove_all(dir_, ec);
    fsys::remove(target, ec);
  }
}

TEST_F(Endpoint, StaleSocketIsReplacedAndALiveServerIsNotTakenOver) {
  make_dir(0711, 0);
  {
    // A socket file left behind by a server that is gone.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, sock_.data(), sock_.size());
    // Bound but never listening: closing the descriptor leaves the entry, and a connect to it is
    // refused, which the probe reads as nothing listening.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  // The first server answers configuration pulls with content.
  Runtime first;
  ConnectionTask answer = [](Connection conn, std::string) -> awaitable<void> {
    for (;;) {
      auto f = co_await conn.next_frame();
      if (!f) co_return;
      (void)co_await conn.send_frame(std::string_view(R"({"t":"SyncConfig","c":[{},{}]})"));
    }
  };
  // Gets a value only if the accept loop returns, which it does when preparation fails; a running
  // server leaves it empty.
  std::optional<Error> first_error;
  boost::asio::co_spawn(
      first.io(), [&]() -> awaitable<void> { first_error = co_await accept_loop("_service", answer); },
      pvk_common::log::Detached{});
  std::thread t([&] { first.io().run(); });
  // Wait until it listens: the pid file is written last.
  qx_test::wait_until(
      [&] {
        // The file exists before its digits are written, so its presence alone would end the wait
        // too early.
        struct stat st {};
        return ::stat((sock_ + ".pid").c_str(), &st) == 0 && st.st_size > 0;
      },
      5000);

  // The probe is answered by the first server on its own thread, so the socket stays and bind
  // reports the address in use.
  auto second = prepare();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), pvk_common::IoKind::AddrInUse) << second.error().message();

  Runtime client;
  // The closure lives until the end of this full expression, which spans block_on, so the
  // coroutine's captures stay valid while it runs.
  bool answered = client.block_on([&]() -> awaitable<bool> {
    // Connecting by path also shows that the second attempt did not unlink the first server's
    // socket.
    auto c = co_await connect(sock_, qx_test::scaled_ms(1000));
    if (!c) co_return false;
    if (!co_await c->send_frame(std::string_view(R"({"t":"SyncConfig"})"))) co_return false;
    auto r = co_await c->next_frame_timeout(qx_test::scaled_ms(5000));
    co_return r.ok();
  }());
  EXPECT_TRUE(answered);
  EXPECT_FALSE(first_error.has_value());
  // The accept loop waits forever once prepared, so without the stop `run` would not return and
  // the join would hang.
  first.io().stop();
  t.join();
}

TEST(RemoveEntryAt, RemovesOneEntryWithoutFollowingLinks) {
  qx_test::TempDir tmp;
  const std::string d = tmp.path().string();
  qx_test::write_file(tmp / "target", "keep");
  ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "link").c_str()), 0);
  fsys::create_directory(tmp / "empty");
  fsys::create_directories(tmp / "full/x");
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    std::string name;
    std::string error_prefix;  // empty: success
  };
  // "empty" goes through the directory form of unlinkat, which fails for "full" because it still
  // holds "x". The name with a NUL needs its explicit length of 3, or the string would end at "a"
  // and pass as a missing entry.
  const std::vector<Case> cases = {
      {"link", ""},
      {"empty", ""},
      {"missing", ""},
      {"a/b", fmt::format("invalid ipc parent entry name (contains '/'): parent={}, entry=a/b", d)},
      {std::string("a\0b", 3), fmt::format("invalid ipc parent entry name: parent={}, entry=a", d)},
      {"full", fmt::format("failed to remove preexisting ipc parent dir entry by fd: parent={}, entry=full, err=", d)},
  };
  for (const auto& c : cases) {
    auto st = fs::remove_entry_at(fd, d, c.name);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
      EXPECT_FALSE(fsys::exists(fsys::symlink_status(tmp / c.name)));
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_TRUE(st.error().message().starts_with(c.error_prefix)) << st.error().message();
    }
  }
  // Removing "link" must leave the file it pointed to.
  EXPECT_EQ(qx_test::read_file(tmp / "target"), "keep");
  ::close(fd);
}

}  // namespace
}  // namespace libquendrix::ipc
