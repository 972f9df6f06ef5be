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
#include <functional>
#include <optional>
#include <string>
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

// Connects to the socket at `path`; a peer that cannot exits with status 2.
int connect_or_exit(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
  return fd;
}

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
  const int fd = connect_or_exit(path);
  size_t total = 0;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += size_t(n);
  std::printf("%zu", total);
  std::fflush(stdout);
  _exit(0);
}();

// Talking mode: with QX_IPC_AUTH_TALK set to a socket path, it connects and
// sends the frame "ping" QX_IPC_AUTH_TIMES times, each time waiting for the
// echo; with QX_IPC_AUTH_THEN set to a program, it then execs that program
// (in descriptor mode) on the same connection. With QX_IPC_AUTH_FD set, it
// pings once on that descriptor. The last program prints how many pings were
// answered before the exec and after it ("20 0").
bool ping(int fd) {
  const char frame[] = "\x10ping";  // header: the length 4, shifted by two
  if (::write(fd, frame, 5) != 5) return false;
  char back[5];
  size_t got = 0;
  for (ssize_t n; got < sizeof back && (n = ::read(fd, back + got, sizeof back - got)) > 0;) got += size_t(n);
  return got == sizeof back && std::memcmp(back, frame, 5) == 0;
}

const bool talk_mode = [] {
  if (const char* fd = std::getenv("QX_IPC_AUTH_FD")) {
    std::printf("%s %d", std::getenv("QX_IPC_AUTH_BEFORE"), ping(std::atoi(fd)) ? 1 : 0);
    std::fflush(stdout);
    _exit(0);
  }
  const char* path = std::getenv("QX_IPC_AUTH_TALK");
  if (!path) return false;
  const int fd = connect_or_exit(path);
  int answered = 0;
  for (int i = std::atoi(std::getenv("QX_IPC_AUTH_TIMES")); i > 0 && ping(fd); --i) ++answered;
  const char* then = std::getenv("QX_IPC_AUTH_THEN");
  if (!then) {
    std::printf("%d", answered);
    std::fflush(stdout);
    _exit(0);
  }
  ::setenv("QX_IPC_AUTH_FD", std::to_string(fd).c_str(), 1);
  ::setenv("QX_IPC_AUTH_BEFORE", std::to_string(answered).c_str(), 1);
  ::execl(then, then, static_cast<char*>(nullptr));
  _exit(4);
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
// that greets every admitted peer with one frame (or, with `echo`, answers
// every frame heard with the same frame).
struct GreetingServer {
  std::string dir, sock;
  Runtime rt;
  std::thread thread;
  explicit GreetingServer(const std::string& app, bool echo = false)
      : dir("/tmp/" + app + "-service"), sock(dir + "/ipc_service") {
    ConnectionTask greet = [echo](Connection conn, std::string) -> awaitable<void> {
      if (!echo) {
        (void)co_await conn.send_frame(std::string_view("welcome"));
        co_return;
      }
      for (;;) {
        auto frame = co_await conn.next_frame();
        if (!frame || !co_await conn.send_frame(frame->to_string())) co_return;
      }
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

// A bundle folder of real programs for this process's children to run: the
// application named `prefix` and this process's pid, a temporary folder others
// may enter, its Contents/MacOS and a folder "elsewhere" beside them.
struct ProgramBundle {
  std::string app;
  qx_test::TempDir tmp;
  fsys::path bundle = tmp / "Contents/MacOS";
  explicit ProgramBundle(std::string_view prefix) : app(fmt::format("{}{}", prefix, ::getpid())) {
    pvk_common::config::set_app_name(app);
    ::chmod(tmp.path().c_str(), 0755);
    fsys::create_directories(bundle);
    fsys::create_directories(tmp / "elsewhere");
  }
};

TEST(AuthorizePeer, RealProcessesOnTheServiceChannel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the peers drop to another uid";
  ProgramBundle programs("QxAuth");
  const std::string& app = programs.app;
  const qx_test::TempDir& tmp = programs.tmp;
  const fsys::path& bundle = programs.bundle;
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

// A bundle whose writers all run the file `image_of`, counting how often a
// writer's program is read.
struct WriterFacts : BundleFacts {
  std::string image_of;  // the file the writers run
  int reads = 0;
  pvk_common::Result<sys::FileId> writer_image(pid_t) override {
    ++reads;
    struct stat st {};
    if (::stat(image_of.c_str(), &st) != 0) return pvk_common::Error::from_errno(errno);
    return sys::FileId{st.st_dev, st.st_ino};
  }
};

// Whether one request of `pid`, noted and decided as one turn, is heard; with
// `between`, run after the note and before the decision.
bool one_turn(WriterChecks& checks, pid_t pid, const std::function<void()>& between = {}) {
  WriterChecks::Request r;
  r.postfix = "_service";
  r.writers.push_back({sys::PeerCred{pid, 0}, std::nullopt});
  checks.note(r);
  if (between) between();
  WriterChecks::Request* turn[] = {&r};
  checks.decide(turn);
  return r.heard;
}

// A bundle folder with the service and a sibling, and a file of the same name
// elsewhere (plain files: the writers' programs are the double's answers).
struct WriterBundle {
  std::string app;
  qx_test::TempDir tmp;
  fsys::path bundle = tmp / "Contents/MacOS";
  fsys::path sibling = bundle / app, outsider = tmp / "elsewhere" / app;
  explicit WriterBundle(const std::string& name) : app(name) {
    pvk_common::config::set_app_name(app);
    fsys::create_directories(bundle);
    fsys::create_directories(tmp / "elsewhere");
    for (const auto& f : {bundle / "service", sibling, outsider}) qx_test::write_file(f, "x");
  }
  // Facts whose writers run `image`.
  std::shared_ptr<WriterFacts> facts(const fsys::path& image) const {
    auto f = std::make_shared<WriterFacts>();
    f->self = (bundle / "service").string();
    f->image_of = image.string();
    return f;
  }
};

// Every request's writer is judged by the program it runs when it wrote: a
// sibling is heard, a file of the same name elsewhere is not, and nothing of an
// earlier verdict carries over (each turn reads the writer's program).
TEST(WriterChecks, EachRequestIsJudgedByWhatItsWriterRunsNow) {
  const WriterBundle b(fmt::format("QxTurn{}", ::getpid()));
  constexpr pid_t kWriter = 4000001;  // no process: its program is the double's answer
  auto facts = b.facts(b.sibling);
  sys::ScopedSource<PeerFacts> use(peer_facts(), facts);
  WriterChecks checks;
  const struct {
    const fsys::path* image;
    bool heard;
  } turns[] = {{&b.sibling, true}, {&b.sibling, true}, {&b.outsider, false}, {&b.sibling, true}};
  int n = 0;
  for (const auto& t : turns) {
    facts->image_of = t.image->string();
    EXPECT_EQ(one_turn(checks, kWriter), t.heard) << n;
    EXPECT_EQ(facts->reads, ++n);
  }
  // A writer whose program cannot be read is not heard.
  facts->image_of = (b.tmp / "gone").string();
  EXPECT_FALSE(one_turn(checks, kWriter));
}

// On a real server: a client whose requests were answered execs a program
// that is not admitted and writes on the same connection: that request is
// refused.
TEST(WriterChecks, WriterThatExecsAnotherProgramOnItsConnectionIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service channel's directory is made by root";
  ProgramBundle programs("QxExec");
  const std::string& app = programs.app;
  const qx_test::TempDir& tmp = programs.tmp;
  const fsys::path& bundle = programs.bundle;
  copy_self_to({bundle / "service", bundle / app, tmp / "elsewhere" / app});
  auto facts = std::make_shared<BundleFacts>();
  facts->self = (bundle / "service").string();
  sys::ScopedSource<PeerFacts> use(peer_facts(), facts);
  GreetingServer server(app, /*echo=*/true);
  constexpr int kTimes = 20;
  qx_test::EnvGuard talk("QX_IPC_AUTH_TALK", server.sock);
  qx_test::EnvGuard times("QX_IPC_AUTH_TIMES", std::to_string(kTimes));
  {
    qx_test::EnvGuard then("QX_IPC_AUTH_THEN", std::nullopt);
    auto out = qx_test::run_process({(bundle / app).string()});
    EXPECT_EQ(out.out, std::to_string(kTimes));  // the sibling alone is answered throughout
  }
  qx_test::EnvGuard then("QX_IPC_AUTH_THEN", (tmp / "elsewhere" / app).string());
  auto out = qx_test::run_process({(bundle / app).string()});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, fmt::format("{} 0", kTimes));
}

}  // namespace
}  // namespace libquendrix::ipc::auth
