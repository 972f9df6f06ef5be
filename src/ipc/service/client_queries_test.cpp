// The SocksWs query against a stand-in session server on the main channel's
// socket path (under an application name of the test's own).
#include "src/ipc/service/client_queries.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "src/ipc/message/data.h"
#include "tests/support/support.h"
#include "libs/pvk_common/log/detached.h"

namespace libquendrix::ipc {
namespace {

namespace asio = boost::asio;
namespace pc = pvk_common::config;
using Local = asio::local::stream_protocol;

class SocksWsQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before ipc_path, which depends on the name; the process id keeps test processes
    // running at the same time from sharing a socket.
    pc::set_app_name(fmt::format("QxQuery{}", ::getpid()));
    path_ = pc::Config::ipc_path("");
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    // A known start for each test: no proxy and an empty option.
    ASSERT_TRUE(pc::Config::set_socks(std::nullopt).ok());
    ASSERT_TRUE(pc::Config::set_option("allow-websocket", "").ok());
  }
  void TearDown() override {
    std::filesystem::remove_all(std::filesystem::path(path_).parent_path());
    pc::set_app_name("Quendrix");
  }
  // Serves one connection: answers with `reply`, or stays silent.
  std::string query(std::optional<Data> reply, bool listening = true) {
    // Returns the result as text, the proxy or "none", then the option, as in "none|Y". With
    // `listening` false no socket is bound and the connect fails.
    asio::io_context io;
    std::optional<Local::acceptor> acceptor;
    // Bound before the query's coroutine starts, so its connect finds a listener.
    if (listening) acceptor.emplace(io, Local::endpoint(path_));
    std::string out;
    if (acceptor) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto s = co_await acceptor->async_accept(asio::use_awaitable);
            // release() takes the descriptor from the accepted socket, leaving the Connection as
            // its only owner.
            Connection conn(io.get_executor(), s.release());
            auto request = co_await conn.next_timeout(qx_test::scaled_ms(2000));
            // Replies only to a SocksWs question, so a query that sent something else would get
            // the local values and fail the test.
            if (reply && request && *request && std::holds_alternative<Data::SocksWs>((**request).v))
              (void)co_await conn.send(*reply);
            // Keeps the connection open for longer than the query's 1000 ms limit, so that in the
            // silent case the query ends by its own timeout and not because the peer closed.
            asio::steady_timer hold(io, std::chrono::seconds(2));
            co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
          },
          pvk_common::log::Detached{});
    }
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [socks, websocket] = co_await get_socks_ws_async();
          out = fmt::format("{}|{}", socks ? socks->proxy : "none", websocket);
          io.stop();
        },
        pvk_common::log::Detached{});
    io.run();
    // Binding to an existing socket file fails, so it has to go before the next query() of the
    // same test.
    std::filesystem::remove(path_);
    return out;
  }
  // get_options_async against a stand-in on `path` that answers an Options
  // question with `map`.
  static pc::StringMap options_from(const std::string& path, const pc::StringMap& map) {
    // The path is a parameter because the query may look elsewhere: the tests of the user channel
    // listen on one path and check whether the query goes there.
    asio::io_context io;
    Local::acceptor acceptor(io, Local::endpoint(path));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto s = co_await acceptor.async_accept(asio::use_awaitable);
          Connection conn(io.get_executor(), s.release());
          auto request = co_await conn.next_timeout(qx_test::scaled_ms(2000));
          // (Named first: g++ 12 mishandles a temporary inside a co_await expression.)
          Data reply(Data::Options{map});
          if (request && *request && std::holds_alternative<Data::Options>((**request).v))
            (void)co_await conn.send(reply);
        },
        pvk_common::log::Detached{});
    pc::StringMap got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          got = co_await get_options_async();
          // Needed also when the query never connects to `path`: the pending accept would keep
          // run() from returning.
          io.stop();
        },
        pvk_common::log::Detached{});
    io.run();
    std::filesystem::remove(path);
    return got;
  }
  qx_test::TempDir home_;
  // Declared after home_, whose path it reads; members are initialized in declaration order.
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
  std::string path_;
};

TEST_F(SocksWsQuery, TheSessionServersValuesAreStored) {
  const pc::Socks5Server proxy{"socks5://127.0.0.1:1080", "", ""};
  // The text shows what the query returned, the two checks after it what it stored.
  EXPECT_EQ(query(Data(Data::SocksWs{std::make_pair(std::optional(proxy), std::string("Y"))})),
            "socks5://127.0.0.1:1080|Y");
  EXPECT_EQ(pc::Config::get_socks(), proxy);
  EXPECT_EQ(pc::Config::get_option("allow-websocket"), "Y");
  // An answer without a proxy clears it, and an empty text is stored too.
  EXPECT_EQ(query(Data(Data::SocksWs{std::make_pair(std::optional<pc::Socks5Server>(), std::string())})), "none|");
  EXPECT_FALSE(pc::Config::get_socks());
}

TEST_F(SocksWsQuery, WithoutAnAnswerTheLocalValuesStand) {
  // "Y" sets the local value apart from the empty default, so "none|Y" can only come from the
  // local configuration.
  ASSERT_TRUE(pc::Config::set_option("allow-websocket", "Y").ok());
  EXPECT_EQ(query(std::nullopt, false), "none|Y");                    // nobody listens
  EXPECT_EQ(query(std::nullopt), "none|Y");                           // silent for 1000 ms
  EXPECT_EQ(query(Data(Data::Options{})), "none|Y");                  // another variant
  EXPECT_EQ(query(Data(Data::SocksWs{})), "none|Y");                  // no content
}

TEST_F(SocksWsQuery, TheOptionMapIsStoredAndReturnedAsReceived) {
  // The empty value is there to show that the returned map is the received one, not a version read
  // back from the configuration.
  pc::StringMap sent = {{"a-key", "1"}, {"allow-websocket", ""}};
  pc::StringMap got = options_from(path_, sent);
  EXPECT_EQ(got, sent);  // returned unchanged, the empty value included
  EXPECT_EQ(pc::Config::get_option("a-key"), "1");
  // Nobody listens: the local effective map.
  asio::io_context io2;
  asio::co_spawn(
      io2, [&]() -> asio::awaitable<void> { got = co_await get_options_async(); }, pvk_common::log::Detached{});
  // Returns without a stop(): no accept is pending here, so the work runs out with the query.
  io2.run();
  EXPECT_EQ(got, pc::Config::get_options());
}

// The system as the search for the session server's user sees it.
class FakeSearchFacts : public ServerSearchFacts {
 public:
  // Root by default, so the search branch of connect_channel is reached whichever user runs the
  // tests.
  uid_t euid = 0;
  // The own process id, which the search skips; the other processes in the tests need different
  // ids.
  pid_t self = 100;
  // The search fails until a test sets this.
  pvk_common::Result<std::string> own = pvk_common::Error("unset");
  std::vector<sys::ProcessEntry> table;
  std::map<pid_t, std::string> executables;  // absent: cannot be read
  std::map<pid_t, uid_t> uids;               // absent: cannot be read
  std::optional<uid_t> console;

  uid_t effective_uid() override { return euid; }
  pid_t own_pid() override { return self; }
  pvk_common::Result<std::string> current_executable() override { return own; }
  pvk_common::Result<std::vector<sys::ProcessEntry>> process_table() override { return table; }
  pvk_common::Result<std::string> process_executable(pid_t pid) override {
    if (auto it = executables.find(pid); it != executables.end()) return it->second;
    // Stands for a process that cannot be read, for instance one that has ended since the table
    // was taken.
    return pvk_common::Error::from_errno(ESRCH);
  }
  pvk_common::Result<uid_t> process_uid(pid_t pid) override {
    if (auto it = uids.find(pid); it != uids.end()) return it->second;
    return pvk_common::Error::from_errno(ESRCH);
  }
  std::optional<uid_t> console_owner() override { return console; }

  // A process started as `args` from `exe`, running as `uid`.
  void add(pid_t pid, std::vector<std::string> args, const std::string& exe, std::optional<uid_t> uid) {
    table.push_back(sys::ProcessEntry{pid, std::move(args)});
    executables[pid] = exe;
    // Without a uid no entry is made, so process_uid fails for this process while its executable
    // stays readable.
    if (uid) uids[pid] = *uid;
  }
};

// Tests the search alone, with no socket. The program files are real, if empty, because the search
// resolves paths on the file system; the processes exist only in the fake.
class ChannelSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = (dir_.path() / "program").string();
    qx_test::write_file(program_, "");
    // The own executable is seen through a link; the search compares canonical paths.
    link_ = (dir_.path() / "link").string();
    // Processes are added under the program's path while the own executable is the link, so
    // comparing the raw strings would match none of them.
    std::filesystem::create_symlink(program_, link_);
    qx_test::write_file(dir_.path() / "other", "");
    facts_->own = link_;
  }
  std::string program_, link_;
  qx_test::TempDir dir_;
  std::shared_ptr<FakeSearchFacts> facts_ = std::make_shared<FakeSearchFacts>();
  // Declared after facts_, which it installs. The tests keep changing that same object through
  // facts_.
  sys::ScopedSource<ServerSearchFacts> installed_{server_search_facts(), facts_};
};

TEST_F(ChannelSearch, WhichUserIsChosen) {
  const std::string other = (dir_.path() / "other").string();
  const std::string missing = (dir_.path() / "missing").string();
  // One case: how to fill the fake, who owns the console, and either the uid or the error text
  // expected. The uids are written as uid_t(502) because a plain int would narrow and fit neither
  // alternative of the variant.
  struct Row {
    const char* what;
    std::function<void(FakeSearchFacts&, const std::string& program)> set_up;
    std::optional<uid_t> console;
    std::variant<uid_t, std::string> expected;
  };
  const std::vector<Row> rows = {
      {"two servers, the console owner's is chosen",
       [](auto& f, auto& p) {
         // The users found are {501, 502}; the console owner 502 is among them and is returned.
         f.add(11, {"x", "--server"}, p, 501);
         f.add(12, {"x", "--server"}, p, 502);
       },
       502, uid_t(502)},
      {"two servers, the console owner is neither",
       [](auto& f, auto& p) {
         // 503 is not in {501, 502}, so it cannot decide between them.
         f.add(11, {"x", "--server"}, p, 501);
         f.add(12, {"x", "--server"}, p, 502);
       },
       503, std::string("Multiple --server processes found for user main IPC")},
      {"two servers, no console owner",
       [](auto& f, auto& p) {
         f.add(11, {"x", "--server"}, p, 501);
         // Arguments after the second do not matter: this process still counts, which makes two
         // users and an error.
         f.add(12, {"x", "--server", "more"}, p, 502);
       },
       std::nullopt, std::string("Multiple --server processes found for user main IPC")},
      {"one server wins over the console owner",
       [](auto& f, auto& p) { f.add(11, {"x", "--server"}, p, 501); }, 502, uid_t(501)},
      {"two servers of one user count once",
       [](auto& f, auto& p) {
         f.add(11, {"x", "--server"}, p, 501);
         // The first argument differs but is not compared. The list {501, 501} shrinks to one
         // user, so no console owner is needed.
         f.add(12, {"y", "--server"}, p, 501);
       },
       std::nullopt, uid_t(501)},
      {"no server: the console owner", [](auto&, auto&) {}, 502, uid_t(502)},
      {"no server and no console owner", [](auto&, auto&) {}, std::nullopt,
       std::string("No --server process found for user main IPC")},
      {"processes that are not servers of this program are passed over",
       [&](auto& f, auto& p) {
         // Each process here misses one condition. If one of them counted, its user 501 would win
         // over the console owner and the result would be 501 instead of 777.
         f.add(100, {"x", "--server"}, p, 501);                // the own process
         f.add(11, {"x"}, p, 501);                             // one argument
         f.add(12, {"--server"}, p, 501);                      // "--server" first
         f.add(13, {"x", "--cm"}, p, 501);                     // another role
         f.add(14, {"x", "-", "--server"}, p, 501);            // third
         f.add(15, {"x", "--server"}, other, 501);             // another program
         f.add(16, {"x", "--server"}, missing, 501);           // cannot be canonicalised
         // Pushed directly because add() always records an executable. The uid is set below so
         // that the unreadable executable is the only reason to skip it.
         f.table.push_back(sys::ProcessEntry{17, {"x", "--server"}});  // executable unreadable
         f.uids[17] = 501;
         f.add(18, {"x", "--server "}, p, 501);                // not exactly
       },
       777, uid_t(777)},
      {"a server whose user cannot be read",
       [](auto& f, auto& p) {
         f.add(11, {"x", "--server"}, p, 501);
         // The readable server belongs to the console owner, yet the search must fail.
         f.add(12, {"x", "--server"}, p, std::nullopt);
       },
       501, std::string("Failed to read --server process uid")},
  };
  for (const auto& row : rows) {
    *facts_ = FakeSearchFacts();
    // Set again for each row, as the reset above puts back the "unset" error.
    facts_->own = link_;
    facts_->console = row.console;
    row.set_up(*facts_, program_);
    const auto got = find_session_server_uid();
    if (const auto* uid = std::get_if<uid_t>(&row.expected)) {
      ASSERT_TRUE(got) << row.what << ": " << got.error().message();
      EXPECT_EQ(*got, *uid) << row.what;
    } else {
      ASSERT_FALSE(got) << row.what;
      EXPECT_EQ(got.error().message(), std::get<std::string>(row.expected)) << row.what;
    }
  }
  // The own executable must be known.
  facts_->own = pvk_common::Error("no executable");
  EXPECT_FALSE(find_session_server_uid());
  // A known path that does not exist fails as well, since it cannot be resolved.
  facts_->own = missing;
  EXPECT_FALSE(find_session_server_uid());
}

// The flag turned on for the querying thread: the query reaches the session
// server's user's channel, or falls back to the local values when the search fails.
class UserMainChannel : public SocksWsQuery {
 protected:
  void SetUp() override {
    // Comes first because it sets the application name, on which the user's channel directory
    // below depends.
    SocksWsQuery::SetUp();
    ASSERT_TRUE(pc::Config::set_option("from", "").ok());
    program_ = (dir_.path() / "program").string();
    qx_test::write_file(program_, "");
    facts_->own = program_;
    // Two users, so the console owner set by each test decides whether the search succeeds.
    facts_->add(11, {"x", "--server"}, program_, 501);
    facts_->add(12, {"x", "--server"}, program_, 502);
    // The stand-in listens on the channel of user 502 under the test's application name.
    user_path_ = (pc::Config::ipc_dir(502, "") / "ipc").string();
    std::filesystem::create_directories(std::filesystem::path(user_path_).parent_path());
  }
  void TearDown() override {
    std::filesystem::remove_all(std::filesystem::path(user_path_).parent_path());
    SocksWsQuery::TearDown();
  }
  // get_options_async with the flag set as given on the querying thread (left
  // as it is without a value), against a stand-in on the user channel that
  // answers with {"from": "502"}.
  pc::StringMap options(std::optional<bool> prefer) {
    // The flag is per thread, and options_from runs the query on this same thread, so setting it
    // here is enough.
    if (prefer) prefer_user_main_ipc = *prefer;
    pc::StringMap got = options_from(user_path_, {{"from", "502"}});
    // Switched off again for later queries on this thread.
    if (prefer) prefer_user_main_ipc = false;
    return got;
  }
  std::string program_, user_path_;
  qx_test::TempDir dir_;
  std::shared_ptr<FakeSearchFacts> facts_ = std::make_shared<FakeSearchFacts>();
  sys::ScopedSource<ServerSearchFacts> installed_{server_search_facts(), facts_};
};

TEST_F(UserMainChannel, TheConsoleOwnersServerAnswers) {
  facts_->console = 502;
  EXPECT_EQ(options(true).count("from"), 1u);
  EXPECT_EQ(pc::Config::get_option("from"), "502");
}

TEST_F(UserMainChannel, OffOrNotRootOrAFailedSearchKeepsToTheOwnChannel) {
  facts_->console = 502;
  // Off: the effective user's own channel, where nobody listens.
  EXPECT_EQ(options(false), pc::Config::get_options());
  // On, but not root.
  facts_->euid = 501;
  // With a user other than root the search is not even started.
  EXPECT_EQ(options(true), pc::Config::get_options());
  // On and root, but the console owner runs no server of the two.
  facts_->euid = 0;
  facts_->console = 503;
  // The search ends in an error, which the query treats like a missing answer.
  EXPECT_EQ(options(true), pc::Config::get_options());
  EXPECT_TRUE(pc::Config::get_option("from").empty());
  // get_options_async hides the reason of a failure, so connect_channel is called directly to see
  // the search's error passed on.
  asio::io_context io;
  // Empty until the coroutine ends, so the check below tells a connection error from a call that
  // never finished.
  std::optional<pvk_common::Result<Connection>> conn;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        prefer_user_main_ipc = true;
        conn = co_await connect_channel("", 1000);
        prefer_user_main_ipc = false;
      },
      pvk_common::log::Detached{});
  io.run();
  ASSERT_TRUE(conn && !*conn);
  EXPECT_EQ(conn->error().message(), "Multiple --server processes found for user main IPC");
}

TEST_F(UserMainChannel, TheFlagBelongsToOneThread) {
  facts_->console = 502;
  // On in this thread only. The new thread starts with its own copy off, and options() without a
  // value leaves it so; its query goes to the own channel, where nobody listens, and returns a map
  // without "from".
  prefer_user_main_ipc = true;
  pc::StringMap elsewhere;
  std::thread other([&] { elsewhere = options(std::nullopt); });
  // Also makes `elsewhere` ready to be read here.
  other.join();
  prefer_user_main_ipc = false;
  EXPECT_EQ(elsewhere.count("from"), 0u);
}

}  // namespace
}  // namespace libquendrix::ipc
