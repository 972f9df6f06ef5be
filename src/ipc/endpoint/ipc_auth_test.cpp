#include "src/ipc/endpoint/ipc_auth.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>


#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/log/throttle.h"
#include "src/ipc/transport/runtime.h"
#include "src/ipc/endpoint/server.h"
#include "tests/support/support.h"
#include "libs/pvk_common/log/detached.h"

namespace {

// Peer mode of this program: started with QX_IPC_AUTH_PEER set (by the test
// below, on copies of this binary), it optionally drops to QX_IPC_AUTH_UID,
// connects to the socket, prints how many bytes it read before end of stream
// and exits before any test runs.
const bool peer_mode = [] {
  const char* path = std::getenv("QX_IPC_AUTH_PEER");
  if (!path) return false;
  if (const char* uid = std::getenv("QX_IPC_AUTH_UID")) {
    if (::setgid(gid_t(std::atoi(uid))) != 0 || ::setuid(uid_t(std::atoi(uid))) != 0) _exit(3);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
  size_t total = 0;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += size_t(n);
  std::printf("%zu", total);
  std::fflush(stdout);
  _exit(0);
}();

}  // namespace

namespace libquendrix::ipc::auth {
namespace {

namespace fsys = std::filesystem;

TEST(IsSameFile, ComponentsFirstThenDeviceAndInode) {
  qx_test::TempDir tmp;
  qx_test::write_file(tmp / "f", "x");
  ASSERT_EQ(::link((tmp / "f").c_str(), (tmp / "hard").c_str()), 0);
  const std::string t = tmp.path().string();
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      // Equal components need no file at all.
      {"/nowhere//at/all/", "/nowhere/at/all", true},
      {"/nowhere/./at", "/nowhere/at", true},
      {"./nowhere", "nowhere", false},
      {t + "/f", t + "/hard", true},
      {t + "/missing", t + "/x/../missing", false},
      {t + "/f", t + "/sub/../f", false},  // "sub" does not exist: stat fails
      {t + "/f", t + "/missing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_same_file(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(PeerExecutablePath, OwnProcessAndAMissingOne) {
  auto self = peer_executable_path(::getpid());
  ASSERT_TRUE(self.ok()) << self.error().message();
  EXPECT_EQ(*self, fsys::canonical("/proc/self/exe").string());
  auto gone = peer_executable_path(0x3FFFFFF0);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), fmt::format("Failed to query peer process path from pid {}", 0x3FFFFFF0));
}

// The service's executable as a copy inside a bundle directory; every other
// fact is read from the kernel.
struct BundleFacts : PeerFacts {
  std::string self;
  pvk_common::Result<std::string> current_executable() override { return self; }
  pvk_common::Result<sys::FileId> own_image() override {
    struct stat st {};
    if (::stat(self.c_str(), &st) != 0) return pvk_common::Error::from_errno(errno);
    return sys::FileId{st.st_dev, st.st_ino};
  }
};

// A server on the "_service" channel of `app`, on a runtime thread of its own,
// that greets every admitted peer with one frame.
struct GreetingServer {
  std::string dir, sock;
  Runtime rt;
  std::thread thread;
  explicit GreetingServer(const std::string& app)
      : dir("/tmp/" + app + "-service"), sock(dir + "/ipc_service") {
    ConnectionTask greet = [](Connection conn, std::string) -> awaitable<void> {
      (void)co_await conn.send_frame(std::string_view("welcome"));
    };
    boost::asio::co_spawn(
        rt.io(), [greet]() -> awaitable<void> { (void)co_await accept_loop("_service", greet); },
        pvk_common::log::Detached{});
    thread = std::thread([this] { rt.io().run(); });
    qx_test::wait_until([&] { return fsys::exists(sock + ".pid"); }, 5000);
  }
  ~GreetingServer() {
    rt.io().stop();
    thread.join();
    std::error_code ec;
    fsys::remove_all(dir, ec);
  }
};

// Copies of this program at `paths`, executable by all.
void copy_self_to(const std::vector<fsys::path>& paths) {
  const std::string me = fsys::canonical("/proc/self/exe").string();
  for (const auto& p : paths) {
    fsys::copy_file(me, p);
    fsys::permissions(p, fsys::perms::owner_all | fsys::perms::group_exec | fsys::perms::others_exec);
  }
}

TEST(AuthorizePeer, RealProcessesOnTheServiceChannel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the peers drop to another uid";
  const std::string app = fmt::format("QxAuth{}", ::getpid());
  pvk_common::config::set_app_name(app);
  qx_test::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const fsys::path bundle = tmp / "Contents/MacOS";
  fsys::create_directories(bundle);
  fsys::create_directories(tmp / "elsewhere");
  std::string upper = app;
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  copy_self_to({bundle / "service", bundle / upper, tmp / "elsewhere" / app, bundle / "other"});
  // A link in the folder named like the application names a file elsewhere: no sibling.
  fsys::create_symlink(tmp / "elsewhere" / app, bundle / app);
  auto facts = std::make_shared<BundleFacts>();
  facts->self = (bundle / "service").string();
  sys::ScopedSource<PeerFacts> use(peer_facts(), facts);
  std::optional<GreetingServer> server(std::in_place, app);

  pvk_common::log::Capture cap;
  // The throttles' clock, moved on by the cases.
  static std::atomic<int> seconds{0};
  sys::ScopedSource<pvk_common::log::ThrottleEnv> clock(
      pvk_common::log::throttle_env(), [](pvk_common::log::ThrottleEnv& e) {
        e.now = [] { return pvk_common::log::MonotonicClock::time_point(std::chrono::seconds(1000 + seconds.load())); };
      });
  struct Case {
    fsys::path exe;
    std::optional<std::string> uid;
    bool accepted;
    int later = 0;  // seconds the clock moves on before the case
  };
  const std::vector<Case> cases = {
      {bundle / upper, std::nullopt, true},     // sibling named like the application
      {bundle / upper, "65534", false},         // the same after dropping root
      {bundle / upper, "65534", false, 1},      // again, within the throttle interval
      {tmp / "elsewhere" / app, std::nullopt, false},  // also reached by the link in the folder
      {bundle / "other", std::nullopt, false, 1},     // within the interval: no line
      {bundle / "other", std::nullopt, false, 5},     // one interval later: a line for both
  };
  for (const auto& c : cases) {
    seconds += c.later;
    qx_test::EnvGuard peer("QX_IPC_AUTH_PEER", server->sock);
    qx_test::EnvGuard uid("QX_IPC_AUTH_UID", c.uid);
    auto out = qx_test::run_process({c.exe.string()});
    EXPECT_EQ(out.status, 0) << c.exe;
    // Admitted peers get the greeting frame (1 header byte + 7); rejected ones
    // read end of stream with nothing before it.
    EXPECT_EQ(out.out, c.accepted ? "8" : "0") << c.exe << " uid " << c.uid.value_or("root");
  }
  server.reset();

  auto uid_lines = cap.find("Rejected unauthorized connection on protected service-scoped IPC channel: postfix=_service, "
                            "peer_uid=Some(65534), active_uid=",
                            pvk_common::log::Level::Warn);
  EXPECT_EQ(uid_lines.size(), 1u);  // the second rejection fell in the 5 s interval
  auto mismatch = cap.find(
      "Rejected unauthorized connection on protected service-scoped IPC channel due to executable mismatch: "
      "postfix=_service, peer_pid=Some(",
      pvk_common::log::Level::Warn);
  // Throttled like the uid rejections: the second line stands for two.
  ASSERT_EQ(mismatch.size(), 2u);
  EXPECT_NE(mismatch[0].find("err=Peer executable path mismatch on ipc channel '_service'"), std::string::npos);
  EXPECT_NE(mismatch[0].find((tmp / "elsewhere" / app).string()), std::string::npos);
  EXPECT_FALSE(mismatch[0].ends_with(")")) << mismatch[0];
  EXPECT_NE(mismatch[1].find((bundle / "other").string()), std::string::npos);
  EXPECT_TRUE(mismatch[1].ends_with("' (x2)")) << mismatch[1];
}

// The service's executable is followed where the system says it is now: after
// its bundle moved, the siblings in the new place are admitted; once it is
// renamed to a name that is not the application's, siblings no longer are.
TEST(AuthorizePeer, FollowsTheServiceExecutableWhenItMoves) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service channel's directory is made by root";
  const std::string app = fmt::format("QxMove{}", ::getpid());
  pvk_common::config::set_app_name(app);
  qx_test::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const fsys::path before = tmp / "Before.app";
  fsys::create_directories(before / "Contents/MacOS");
  copy_self_to({before / "Contents/MacOS/service", before / "Contents/MacOS" / app});
  auto facts = std::make_shared<BundleFacts>();
  facts->self = (before / "Contents/MacOS/service").string();
  sys::ScopedSource<PeerFacts> use(peer_facts(), facts);
  GreetingServer server(app);
  auto admitted = [&](const fsys::path& exe) {
    qx_test::EnvGuard peer("QX_IPC_AUTH_PEER", server.sock);
    auto out = qx_test::run_process({exe.string()});
    EXPECT_EQ(out.status, 0) << exe;
    return out.out == "8";  // the greeting frame: 1 header byte + 7
  };

  EXPECT_TRUE(admitted(before / "Contents/MacOS" / app));
  const fsys::path after = tmp / "After.app";
  fsys::rename(before, after);
  facts->self = (after / "Contents/MacOS/service").string();  // where the system now reports it
  EXPECT_TRUE(admitted(after / "Contents/MacOS" / app));
  fsys::rename(after / "Contents/MacOS/service", after / "Contents/MacOS/other");
  facts->self = (after / "Contents/MacOS/other").string();
  EXPECT_FALSE(admitted(after / "Contents/MacOS" / app));
  fsys::rename(after / "Contents/MacOS/other", after / "Contents/MacOS/service");
  facts->self = (after / "Contents/MacOS/service").string();
  EXPECT_TRUE(admitted(after / "Contents/MacOS" / app));
}

}  // namespace
}  // namespace libquendrix::ipc::auth
