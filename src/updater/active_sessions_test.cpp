// The active-session query against stand-in session servers listening where
// each user's main channel lives in a layout of the test's own.
#include "src/updater/active_sessions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <thread>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/log.h"
#include "src/ipc/endpoint/ipc_auth.h"
#include "src/ipc/message/data.h"
#include "src/ipc/transport/connection.h"
#include "src/platform/macos/layout.h"
#include "src/platform/macos/test_machine.h"
#include "src/updater/scheduler.h"
#include "tests/support/support.h"
#include "libs/pvk_common/log/detached.h"

namespace libquendrix::updater {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pm = platform::macos;
using Local = asio::local::stream_protocol;
using ipc::Data;

const std::string kApp = "QxActive";

// Null and Other send a reply without a usable answer, Silent keeps the connection open past the
// query's limit, and Close drops it once the request has been read.
enum class Answer { Idle, Busy, Null, Other, Silent, Close };

// One user's session server: answers every HasNoActiveConns as told.
class StandInServer {
 public:
  // The acceptor is bound and listening before the thread starts, so a client can connect as soon
  // as the constructor returns.
  StandInServer(const std::string& path, Answer answer) : answer_(answer), acceptor_(io_, Local::endpoint(path)) {
    asio::co_spawn(io_, serve(), pvk_common::log::Detached{});
    thread_ = std::thread([this] { io_.run(); });
  }
  // The accept loop has no end of its own: stop() makes run() return, and the join keeps the
  // thread from using members that are being destroyed.
  ~StandInServer() {
    io_.stop();
    thread_.join();
  }
  int accepted() const { return accepted_; }
  int closed_by_client() const { return closed_; }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      // Connections get a coroutine of their own, so a silent one does not hold up the next
      // accept.
      auto s = co_await acceptor_.async_accept(asio::use_awaitable);
      ++accepted_;
      asio::co_spawn(io_, answer(ipc::Connection(io_.get_executor(), s.release())), pvk_common::log::Detached{});
    }
  }
  asio::awaitable<void> answer(ipc::Connection conn) {
    auto request = co_await conn.next();
    if (!request || !*request || !std::holds_alternative<Data::HasNoActiveConns>((**request).v)) co_return;
    std::optional<Data> reply;
    if (answer_ == Answer::Idle) reply = Data(Data::HasNoActiveConns{true});
    if (answer_ == Answer::Busy) reply = Data(Data::HasNoActiveConns{false});
    if (answer_ == Answer::Null) reply = Data(Data::HasNoActiveConns{std::nullopt});
    if (answer_ == Answer::Other) reply = Data(Data::NatType{});
    if (answer_ == Answer::Close) co_return;
    if (answer_ == Answer::Silent) {
      // Three seconds outlast the query's one-second reply limit, so the query has to give up by
      // itself before this server closes the connection.
      asio::steady_timer hold(io_, std::chrono::seconds(3));
      boost::system::error_code ec;
      co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    (void)co_await conn.send(*reply);
    // Stays on the connection after replying: an end or an error here means the client has closed
    // its side, which the tests count.
    auto after = co_await conn.next();
    if (!after || !*after) ++closed_;
  }

  Answer answer_;
  // Declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io_;
  Local::acceptor acceptor_;
  std::thread thread_;
  // Written by the server's thread and read by the test's, hence atomic.
  std::atomic<int> accepted_{0}, closed_{0};
};

// The peer facts the check reads, with the uid a test chooses for each
// connection in turn (every stand-in server runs as this test's own user).
class PeerAs : public ipc::auth::PeerFacts {
 public:
  // Uids to report, taken from the front, one for each call of peer(); once the queue is empty the
  // real uid is reported.
  std::deque<uid_t> uids;
  // Replaces the uid alone. The other credentials stay real, so the check of the peer's program
  // still works on this very process.
  sys::PeerCred peer(int fd) override {
    auto cred = PeerFacts::peer(fd);
    if (!uids.empty()) {
      cred.uid = uids.front();
      uids.pop_front();
    }
    return cred;
  }
};

class ActiveSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    pvk_common::config::set_app_name(kApp);
    layout_.applications = (tmp_.path() / "Applications").string();
    layout_.run_dir = (tmp_.path() / "run").string();
    // The application's program is this test program, so the peer check can pass.
    const fs::path program = fs::path(layout_.installed_bundle(kApp)) / "Contents/MacOS" / kApp;
    fs::create_directories(program.parent_path());
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), program);
    facts_ = std::make_shared<PeerAs>();
    // The peer facts outlive a single test, so the earlier ones are kept and put back in TearDown.
    previous_ = ipc::auth::peer_facts().replace(facts_);
  }
  void TearDown() override { ipc::auth::peer_facts().replace(previous_); }
  // The machine's graphical users.
  void users(std::vector<uint32_t> uids) {
    pm::test_support::Sessions s;
    s.ls = pm::test_support::kRootConsole;
    // For {501, 502} this makes user501 and user502, with their ids and GUI domains. Uid 0 gets no
    // such entries; it is expressed by leaving the console line as set above.
    for (uint32_t uid : uids) {
      if (uid == 0) continue;
      const std::string name = "user" + std::to_string(uid);
      s.who += name + " console Dec 16 09:00\n";
      s.ids[name] = std::to_string(uid);
      s.gui_domains.push_back(uid);
    }
    // Without uid 0 in the list the console belongs to the first user: {501, 502} gives a device
    // line owned by 501.
    if (std::find(uids.begin(), uids.end(), 0u) == uids.end()) s.ls = "crw------- 1 " + std::to_string(uids[0]) + " 0 x\n";
    pm::test_support::install_session_tools(s, tmp_.path() / "tools", layout_);
    layout_scope_.change([&](pm::Layout& l) { l = layout_; });
    // One reported uid per user, in the order the query is expected to connect, so by default the
    // servers appear to run as the right users.
    for (uint32_t uid : uids) facts_->uids.push_back(uid);
  }
  // Builds the same path as the query, such as run/QxActive-501/ipc, and creates its directory,
  // without which the server could not bind.
  std::string socket(uint32_t uid) {
    const fs::path p = fs::path(layout_.run_dir) / (kApp + "-" + std::to_string(uid)) / "ipc";
    fs::create_directories(p.parent_path());
    return p.string();
  }

  qx_test::TempDir tmp_;
  pm::Layout layout_;
  sys::ScopedSource<pm::Layout> layout_scope_{pm::layout_env(), [](pm::Layout&) {}};
  std::shared_ptr<PeerAs> facts_;
  std::shared_ptr<ipc::auth::PeerFacts> previous_;
};

TEST_F(ActiveSessions, EveryUserIdleIsTheOnlyYes) {
  users({0});
  {
    StandInServer login(socket(0), Answer::Idle);
    EXPECT_TRUE(has_no_active_sessions());
    EXPECT_EQ(login.accepted(), 1);
  }
  users({501, 502});
  StandInServer a(socket(501), Answer::Idle), b(socket(502), Answer::Idle);
  EXPECT_TRUE(has_no_active_sessions());
  EXPECT_EQ(a.accepted() + b.accepted(), 2);
  // The servers notice the close on their own threads, possibly after the query has returned, so
  // the count has to be waited for.
  qx_test::wait_until([&] { return a.closed_by_client() + b.closed_by_client() == 2; }, 5000);
  EXPECT_EQ(a.closed_by_client() + b.closed_by_client(), 2);  // both connections closed
}

TEST_F(ActiveSessions, ABusyUserStopsTheQuery) {
  users({501, 502});
  StandInServer a(socket(501), Answer::Busy), b(socket(502), Answer::Idle);
  pvk_common::log::Capture cap;
  EXPECT_FALSE(has_no_active_sessions());
  EXPECT_EQ(b.accepted(), 0);  // never asked
  // A busy answer is a clear one, so the result is false without the warning kept for failures.
  EXPECT_TRUE(cap.find("Unable to determine").empty());
}

TEST_F(ActiveSessions, NoClearAnswerCountsAsActive) {
  struct Case {
    Answer answer;
    std::string reason;
  };
  // Null and Other fail the same check and share a message. Close shows up as a receive error, not
  // as the orderly end that has a message of its own.
  const std::vector<Case> cases = {
      {Answer::Null, "unexpected active-connection IPC response for uid 0"},
      {Answer::Other, "unexpected active-connection IPC response for uid 0"},
      {Answer::Silent, "active-connection IPC failed for uid 0: deadline has elapsed"},
      {Answer::Close, "active-connection IPC failed for uid 0: reset by the peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Repeated for each case because a connection uses up the uid queued for it.
    users({0});
    const std::string path = socket(0);
    StandInServer server(path, c.answer);
    pvk_common::log::Capture cap;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(has_no_active_sessions());
    // Before scaling, the bound lies between the one-second reply limit and the three seconds a
    // silent server holds on, so waiting for that server to close would fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, qx_test::scaled(std::chrono::milliseconds(2500)));
    EXPECT_EQ(cap.find("[root-update] Unable to determine active connection state; deferring update: " + c.reason,
                       pvk_common::log::Level::Warn)
                  .size(),
              1u);
    // Closing a Unix socket leaves its file behind, and the next case could not bind to the same
    // path while it exists.
    fs::remove(path);
  }
}

TEST_F(ActiveSessions, PeersOtherThanTheUsersApplicationAreRejected) {
  // Nobody listening.
  users({0});
  // One capture serves all three parts, so the count for uid 0 is taken here, before the last part
  // logs another failure for that uid.
  pvk_common::log::Capture cap;
  EXPECT_FALSE(has_no_active_sessions());
  EXPECT_EQ(cap.find("IPC connection failed for uid 0: ").size(), 1u);

  // A server running as another user.
  facts_->uids.clear();
  users({501});
  // Replaces the 501 queued by users(): the server on user 501's socket now appears to run as
  // root.
  facts_->uids = {0};
  {
    StandInServer other_user(socket(501), Answer::Idle);
    EXPECT_FALSE(has_no_active_sessions());
    EXPECT_EQ(cap.find("IPC connection failed for uid 501: Rejected user IPC peer for uid 501").size(), 1u);
  }
  // A program other than the installed application (the copy is elsewhere).
  facts_->uids.clear();
  users({0});
  const fs::path program = fs::path(layout_.installed_bundle(kApp)) / "Contents/MacOS" / kApp;
  fs::remove(program);
  // The reported uid is right this time, so the refusal can come only from the program: the
  // installed path now leads to a different executable than the one serving.
  fs::create_symlink("/bin/true", program);
  StandInServer impostor(socket(0), Answer::Idle);
  EXPECT_FALSE(has_no_active_sessions());
  EXPECT_EQ(cap.find("IPC connection failed for uid 0: Rejected user IPC peer for uid 0").size(), 1u);
}

// A round of the scheduler, with the real session query, while a user's
// session server reports an active session: no lock, no check, no download.
TEST_F(ActiveSessions, ABusySessionServerHoldsTheRoundBeforeAnythingElse) {
  layout_.update_lock = (tmp_.path() / "update.lock").string();
  users({501});
  StandInServer busy(socket(501), Answer::Busy);
  // The session query stays the real one; the check and the download are replaced by counters that
  // also fail, so reaching either would show.
  SchedulerEnv env = SchedulerEnv::production();
  int outside_calls = 0;
  env.check_software_update = [&] {
    ++outside_calls;
    return pvk_common::Status(pvk_common::Error("must not be asked"));
  };
  env.download = [&](const std::string&, const fs::path&, uint64_t, const std::string&) {
    ++outside_calls;
    return pvk_common::Status(pvk_common::Error("must not be asked"));
  };
  const RoundResult r = run_round(env);
  EXPECT_EQ(r.outcome, Outcome::ActiveSession);
  EXPECT_EQ(sleep_after(r.outcome), std::chrono::seconds(600));
  EXPECT_EQ(outside_calls, 0);
  EXPECT_EQ(busy.accepted(), 1);
  EXPECT_FALSE(fs::exists(layout_.update_lock));
}

}  // namespace
}  // namespace libquendrix::updater
