// Configuration synchronisation over a real server on "_service" and real
// client connections. The peers are this test process itself, so the peer
// check admits them by the same-executable rule (the server runs as root).
#include "src/ipc/service/sync.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/trusted_fields.h"
#include "libs/pvk_common/log/log.h"
#include "src/ipc/service/handler.h"
#include "src/ipc/service/options_reactions.h"
#include "src/ipc/transport/runtime.h"
#include "src/ipc/endpoint/server.h"
#include "src/trusted_devices/storage.h"
#include "src/trusted_devices/test_env.h"
#include "tests/support/support.h"
#include "libs/pvk_common/log/detached.h"

namespace libquendrix::ipc {
namespace {

namespace fsys = std::filesystem;
namespace pc = pvk_common::config;
using pvk_common::log::Capture;

// Upper limit for a single wait, in milliseconds: 30000 passed through scaled_ms. It bounds the
// failing case only, since the waits that use it return as soon as their condition holds.
const uint64_t kWaitMs = qx_test::scaled_ms(30000);

// Counts the reactions that ran.
class ReactionCounter {
 public:
  // The lambda copies the shared pointer, not this, so a late observer call still finds its mutex
  // and count. state_ is declared before env_ and so is built first; swapping the two members
  // would make the lambda copy a pointer that is not yet constructed.
  ReactionCounter()
      : env_(options_reactions_env(), [state = state_](OptionsReactionsEnv& e) {
          e.observer = [state](const OptionSnapshot&) {
            std::lock_guard lock(state->mu);
            ++state->count;
            state->cv.notify_all();
          };
        }) {}
  int count() {
    std::lock_guard lock(state_->mu);
    return state_->count;
  }
  // Returns true once at least n reactions have run since construction, false on timeout. Further
  // reactions do not make it fail, so tests that need an exact number also compare count().
  bool wait_for(int n) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return state_->count >= n; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  // Shared with the observer: a reaction already under way may still call it
  // after the counter has gone.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  sys::ScopedSource<OptionsReactionsEnv> env_;
};

// Identity record with every field set that the tests compare later. The id and password are
// recognisable plain values, so that a search of the written files can show whether they got there
// unchanged.
pc::Config sample_config() {
  pc::Config c;
  c.id = "123456789";
  c.password = "Pw-Secret-1";
  c.salt = "salt0123456789abcdefghijkmnpqrst";
  c.key_pair = {pc::Bytes(64, 7), pc::Bytes(32, 9)};
  c.key_confirmed = true;
  return c;
}

// The version goes under two option keys, version and check, so a file mixed from two pushes shows
// as a mismatch between them. nat_type 1 and serial 5 also fit the "1-5" version that the
// many-clients test starts from.
pc::Config2 sample_config2(const std::string& version) {
  pc::Config2 c2;
  c2.rendezvous_server = "r.example:21116";
  c2.nat_type = 1;
  c2.serial = 5;
  c2.unlock_pin = "9999";
  c2.socks = pc::Socks5Server{"127.0.0.1:9050", "user", "Socks-Pass-7"};
  c2.options = {{"version", version}, {"check", version}, {"audio-input", "mic"}};
  return c2;
}

// The sample settings with a grant field.
pc::Config2 sample_config2(const std::string& version, const std::string& grants) {
  pc::Config2 c2 = sample_config2(version);
  c2.trusted_devices_v2 = pc::TomlValue::text(grants);
  return c2;
}

// A SyncConfig that holds a pair of records is a push; the tests build a pull as a SyncConfig with
// no value.
Data push_of(const pc::Config& c, const pc::Config2& c2) { return Data(Data::SyncConfig{std::make_pair(c, c2)}); }

// The settings files as Python's tomllib reads them, in JSON.
std::string py_files(const fsys::path& identity, const fsys::path& settings) {
  // A second TOML parser checks the files, so a mistake shared by the store's own reader and
  // writer cannot hide. A failed run is recorded but does not stop the caller, which then gets
  // whatever was printed.
  auto r = qx_test::run_python(
      "import sys, json, tomllib\n"
      "out = {}\n"
      "for k, p in (('identity', sys.argv[1]), ('settings', sys.argv[2])):\n"
      "    with open(p, 'rb') as f: out[k] = tomllib.load(f)\n"
      "print(json.dumps(out, sort_keys=True))\n",
      {identity.string(), settings.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// A server on "_service" running on a thread of its own.
class Sync : public td_test::TrustedEnv {
 protected:
  // Gives each test its own application name, empty records and a server of its own. The name has
  // to be set before the records and the socket path are touched, because the tests find their
  // files and socket through the current name.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the _service channel admits root and the console user only";
    static std::atomic<int> n{0};
    // The process id keeps parallel test processes apart and the counter keeps tests within one
    // process apart, for example QxSync4242n0 and then QxSync4242n1.
    app_ = fmt::format("QxSync{}n{}", ::getpid(), n++);
    pc::set_app_name(app_);
    (void)pc::Config::set(pc::Config{});
    (void)pc::Config2::set(pc::Config2{});
    sock_ = pc::Config::ipc_path("_service");
    // The timer never expires by itself, so the wait below ends only when TearDown cancels it. It
    // is created before the thread starts because that thread dereferences stop_.
    stop_.emplace(server_.io(), std::chrono::steady_clock::time_point::max());
    // The server runs inside block_on; cancelling the timer ends it.
    thread_ = std::thread([this] {
      server_.block_on([this]() -> awaitable<int> {
        auto ex = co_await boost::asio::this_coro::executor;
        // The accept loop runs detached beside the timer wait. It has no stop signal of its own
        // here; block_on returns when the timer wait ends, not when the loop does.
        boost::asio::co_spawn(
            ex, []() -> awaitable<void> { (void)co_await accept_loop("_service", serve_connection); },
            pvk_common::log::Detached{});
        boost::system::error_code ec;
        co_await stop_->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        co_return 0;
      }());
    });
    // The server starts on another thread, so the test holds back until the pid file appears and
    // then requires the socket itself. Without this wait the first connect could come before there
    // is anything to connect to.
    qx_test::wait_until([&] { return fsys::exists(sock_ + ".pid"); }, 30000);
    ASSERT_TRUE(fsys::exists(sock_));
  }
  // Also runs after a skipped or failed SetUp, hence the check for a started thread.
  void TearDown() override {
    if (thread_.joinable()) {
      // An asio timer must not be used from two threads at once, so the cancel is posted to the
      // server's own context instead of being called from here. The join then guarantees that the
      // thread no longer uses stop_ or server_ when they are destroyed.
      boost::asio::post(server_.io(), [this] { stop_->cancel(); });
      thread_.join();
    }
    // The poison flag outlives a single test, so it is cleared here in case a test ended early
    // with it set.
    trusted_devices::storage::set_storage_poisoned(false);
    std::error_code ec;
    fsys::remove_all("/tmp/" + app_ + "-service", ec);
  }

  // One connection: sends every request first, then reads one reply per
  // request (nullopt where the connection ended instead).
  std::vector<std::optional<Data>> talk(const std::vector<Data>& requests) {
    std::vector<std::optional<Data>> replies;
    Runtime rt;
    rt.block_on([&]() -> awaitable<int> {
      auto conn = co_await connect(sock_, kWaitMs);
      // EXPECT is used throughout the coroutines because a failing ASSERT expands to a plain
      // return, which a coroutine does not allow. That is why each failure needs its own explicit
      // way out.
      EXPECT_TRUE(conn.ok()) << conn.error().message();
      if (!conn.ok()) co_return 0;
      for (Data r : requests) {
        auto sent = co_await conn->send(r);
        EXPECT_TRUE(sent.ok());
      }
      // Replies are matched to requests by position alone: reply 0 belongs to request 0. A closed
      // connection or a timeout fills its slot with nullopt, which keeps later positions aligned.
      for (size_t i = 0; i < requests.size(); ++i) {
        auto next = co_await conn->next_timeout(kWaitMs);
        if (!next.ok() || !next->has_value()) {
          replies.emplace_back();
          continue;
        }
        replies.emplace_back(std::move(**next));
      }
      co_return 0;
    }());
    return replies;
  }
  // If the connection could not be made, talk returns an empty vector and at(0) throws, which ends
  // the test as a failure.
  std::optional<Data> one(const Data& request) { return talk({request}).at(0); }

  // Always gives printable text: the message of a SecurityConfigError, otherwise the reply's kind
  // in angle brackets. Comparing it with an expected message therefore also fails legibly when the
  // wrong kind of reply arrives.
  static std::string error_text(const std::optional<Data>& reply) {
    if (!reply) return "<no reply>";
    auto* e = std::get_if<Data::SecurityConfigError>(&reply->v);
    return e ? e->value : "<" + std::string(reply->name()) + ">";
  }
  // A stored push is acknowledged by a SyncConfig without records. One with records is the answer
  // to a pull and does not count as acceptance.
  static bool accepted(const std::optional<Data>& reply) {
    if (!reply) return false;
    auto* s = std::get_if<Data::SyncConfig>(&reply->v);
    return s && !s->value;
  }

  std::string app_, sock_;
  Runtime server_;
  std::optional<boost::asio::steady_timer> stop_;
  std::thread thread_;
};

// Follows one push into both files and back out through a pull, then edits the files to show which
// part of the pull comes from memory and which from disk.
TEST_F(Sync, PushWritesBothFilesAndPullAnswersMemoryAndFile) {
  ReactionCounter reactions;
  pc::Config c = sample_config();
  pc::Config2 c2 = sample_config2("v1");
  c2.trusted_devices_v2 = pc::TomlValue::text("00pushed-grants");
  c2.trusted_devices = "legacy-text";
  auto reply = one(push_of(c, c2));
  ASSERT_TRUE(accepted(reply)) << error_text(reply);
  ASSERT_TRUE(reactions.wait_for(1));

  const fsys::path f1 = pc::Config::file_path(""), f2 = pc::Config::file_path("2");
  auto files = py_files(f1, f2);
  // The options, grants and most settings must be stored as sent, while the id, password, PIN and
  // proxy password must be stored in another form. The id must be absent under its own key and
  // present as enc_id.
  auto check = qx_test::run_python(
      "import sys, json\n"
      "d = json.loads(sys.argv[1]); i, s = d['identity'], d['settings']\n"
      "assert s['options'] == {'version': 'v1', 'check': 'v1', 'audio-input': 'mic'}, s['options']\n"
      "assert s['rendezvous_server'] == 'r.example:21116' and s['nat_type'] == 1 and s['serial'] == 5, s\n"
      "assert s['trusted_devices_v2'] == '00pushed-grants' and s['trusted_devices'] == 'legacy-text', s\n"
      "assert s['socks']['proxy'] == '127.0.0.1:9050' and s['socks']['username'] == 'user', s\n"
      "assert s['unlock_pin'].startswith('00') and s['socks']['password'].startswith('00'), s\n"
      "assert i['salt'] == 'salt0123456789abcdefghijkmnpqrst' and i['key_confirmed'] is True, i\n"
      "assert i['password'] and i['password'] != 'Pw-Secret-1', i\n"
      "assert 'id' not in i and i['enc_id'], i\n",
      {files});
  EXPECT_EQ(check.status, 0) << check.err << files;
  // The Python check looks at named keys; this search covers the whole text of both files, so a
  // secret copied under an unexpected key would be found too.
  for (const auto& secret : {"Pw-Secret-1", "Socks-Pass-7", "9999"}) {
    EXPECT_EQ((qx_test::read_file(f1) + qx_test::read_file(f2)).find(secret), std::string::npos) << secret;
  }

  // Someone else changes both files on disk: the pull answers the identity
  // record from memory and the settings record's grant fields from the file.
  qx_test::write_file(f1, "salt = \"changed-on-disk\"\n");
  std::string text2 = qx_test::read_file(f2);
  auto at = text2.find("00pushed-grants");
  ASSERT_NE(at, std::string::npos);
  // Both grant strings are 15 characters long, so the replacement changes this one value and
  // leaves the rest of the TOML as it was.
  text2.replace(at, 15, "00edited-grants");
  qx_test::write_file(f2, text2);
  reply = one(Data(Data::SyncConfig{}));
  ASSERT_TRUE(reply);
  auto* pulled = std::get_if<Data::SyncConfig>(&reply->v);
  ASSERT_TRUE(pulled && pulled->value) << reply->name();
  // The identity file now holds nothing but another salt, so getting the pushed salt, id and
  // password back proves that they came from memory.
  EXPECT_EQ(pulled->value->first.salt, c.salt);
  EXPECT_EQ(pulled->value->first.id, c.id);
  EXPECT_EQ(pulled->value->first.password, c.password);
  EXPECT_EQ(pulled->value->second.options, c2.options);
  EXPECT_EQ(pulled->value->second.unlock_pin, "9999");
  ASSERT_TRUE(pulled->value->second.trusted_devices_v2 && pulled->value->second.trusted_devices_v2->as_text());
  EXPECT_EQ(*pulled->value->second.trusted_devices_v2->as_text(), "00edited-grants");
  EXPECT_EQ(reactions.count(), 1);  // a pull runs none

  // A settings file that no longer parses: the pull is refused.
  qx_test::write_file(f2, "this is = = not toml");
  // The settings are still held in memory, but the service does not fall back on them when the
  // file cannot be parsed.
  EXPECT_EQ(error_text(one(Data(Data::SyncConfig{}))), "Invalid configuration file");
}

// Pushes the same change under four conditions, in order. It shows that a push answered with an
// error can still store the other settings while the earlier grants stay in place, and that the
// reactions run either way.
TEST_F(Sync, GrantFieldsKeptOrRefused) {
  ReactionCounter reactions;
  pc::Config c = sample_config();
  pc::Config2 c2 = sample_config2("v1");
  c2.trusted_devices_v2 = pc::TomlValue::text("00first");
  ASSERT_TRUE(accepted(one(push_of(c, c2))));
  const fsys::path f1 = pc::Config::file_path("");
  // Both lambdas read the file anew on each call, so the checks see what was stored and not what
  // the service holds in memory.
  auto grants = [] { return pc::read_trusted_device_fields()->grants; };
  auto nat = [] { return pc::read_config2_file()->nat_type; };
  ASSERT_EQ(grants(), "00first");

  // nat_after is both the nat_type pushed in the case and the value expected in the file
  // afterwards. With a different number per stored push, it tells whether the settings around the
  // grants were written.
  struct Case {
    std::string label;
    std::function<void(pc::Config2&)> prepare;
    std::string error;  // "" for success
    std::string grants_after;
    int nat_after;
  };
  // The order matters, since each case starts from the state the previous one left. The salt
  // mismatch made in the second case lasts through the third and is undone in the fourth.
  const std::vector<Case> cases = {
      {"grant field of another type", [](pc::Config2& x) { x.trusted_devices_v2 = pc::Config2::from_toml("trusted_devices_v2 = 7\n")->trusted_devices_v2; },
       "Invalid trusted-device grants field", "00first", 2},
      {"identity file changed behind the store's back",
       [&](pc::Config2&) {
         std::string t = qx_test::read_file(f1);
         auto at = t.find(c.salt);
         ASSERT_NE(at, std::string::npos);
         // The salt on disk becomes a run of z of equal length while the one in memory stays, so
         // the two no longer agree. The push then keeps 00first but still stores nat_type 3.
         t.replace(at, c.salt.size(), std::string(c.salt.size(), 'z'));
         qx_test::write_file(f1, t);
       },
       "Trusted-device authentication settings are out of sync; reconnect after configuration sync", "00first", 3},
      {"storage lock poisoned", [](pc::Config2&) { trusted_devices::storage::set_storage_poisoned(true); },
       "Trusted-device storage lock is poisoned", "00first", 3},
      {"in sync again", [&](pc::Config2&) {
         // Clears the poison flag, and the store call on the next line writes the identity in
         // memory back over the altered file. Both obstacles have to go before 00second can be
         // accepted.
         trusted_devices::storage::set_storage_poisoned(false);
         (void)pc::Config::store(pc::Config::get());
       },
       "", "00second", 5},
  };
  int n = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    pc::Config2 next = c2;
    next.nat_type = k.nat_after;
    next.trusted_devices_v2 = pc::TomlValue::text("00second");
    // Runs after the defaults are filled in, so a case can replace the pushed grants, as the first
    // one does with a TOML integer.
    k.prepare(next);
    auto reply = one(push_of(c, next));
    if (k.error.empty())
      EXPECT_TRUE(accepted(reply)) << error_text(reply);
    else
      EXPECT_EQ(error_text(reply), k.error);
    EXPECT_EQ(grants(), k.grants_after);
    // In the poisoned case the pushed value and the value already in the file are both 3, so that
    // case does not tell whether the settings were written. The first two cases do: 1 becomes 2,
    // then 3.
    EXPECT_EQ(nat(), k.nat_after == 5 || k.error.find("poisoned") == std::string::npos ? k.nat_after : 3);
    // The opening push was reaction 1, so the four cases wait for 2, 3, 4 and 5.
    EXPECT_TRUE(reactions.wait_for(++n));  // on failure as well
  }
}

// A push that cannot write must leave both files byte for byte as they were, answer with an error
// and still run its reactions.
TEST_F(Sync, UnwritableSettingsDirectoryAnswersErrorAndKeepsFiles) {
  ReactionCounter reactions;
  pc::Config c = sample_config();
  ASSERT_TRUE(accepted(one(push_of(c, sample_config2("v1")))));
  const fsys::path f1 = pc::Config::file_path(""), f2 = pc::Config::file_path("2");
  const std::string before1 = qx_test::read_file(f1), before2 = qx_test::read_file(f2);
  const std::string dir = f2.parent_path().string();
  // The server runs as root, which ordinary permission bits do not hold back. The immutable flag
  // stops even root from creating, renaming or removing entries in the folder. Where the file
  // system does not support it, the test is skipped.
  auto lock = qx_test::run_process({"/usr/bin/chattr", "+i", dir});
  if (lock.status != 0) GTEST_SKIP() << "chattr +i not available here: " << lock.err;

  // Both records now differ from what is stored, so a write to either file would show in the
  // comparisons below.
  c.salt = "another-salt-0123456789abcdefghi";
  Capture cap;
  // The flag is taken off right after the reply and before the first ASSERT. A failing ASSERT
  // returns at once, and a folder left immutable could not be removed by TearDown.
  auto reply = one(push_of(c, sample_config2("v2")));
  (void)qx_test::run_process({"/usr/bin/chattr", "-i", dir});
  ASSERT_TRUE(reply);
  auto* err = std::get_if<Data::SecurityConfigError>(&reply->v);
  ASSERT_TRUE(err) << reply->name();
  // The outer message of the store's error, without its causes.
  EXPECT_EQ(err->value, pc::config_file_error_text(pc::ConfigFileErrorKind::Open));
  EXPECT_EQ(qx_test::read_file(f1), before1);
  EXPECT_EQ(qx_test::read_file(f2), before2);
  EXPECT_TRUE(reactions.wait_for(2));
  EXPECT_EQ(reactions.count(), 2);
}

// The push must be stored and its reactions run exactly once even though the reply has nowhere to
// go.
TEST_F(Sync, ReactionsRunOnceWhenThePeerClosesBeforeTheReply) {
  ReactionCounter reactions;
  Capture cap;
  Data push = push_of(sample_config(), sample_config2("closed"));
  {
    Runtime rt;
    // Declared after rt, so the connection is destroyed first, while the runtime its socket
    // belongs to still exists. Moving the connection here keeps it open after the coroutine has
    // ended.
    std::optional<Connection> held;
    rt.block_on([&]() -> awaitable<int> {
      auto conn = co_await connect(sock_, kWaitMs);
      EXPECT_TRUE(conn.ok());
      if (conn.ok()) {
        auto sent = co_await conn->send(push);
        EXPECT_TRUE(sent.ok());
        // The peer stops reading before any reply. It keeps the connection
        // itself open until the push is handled: a peer end that nobody holds
        // any more is refused before its first message is read.
        ::shutdown(conn->native_handle(), SHUT_RD);
        held.emplace(std::move(*conn));
      }
      co_return 0;
    }());
    // Waits inside the block, because leaving it closes the connection and the push must be
    // handled before that.
    ASSERT_TRUE(reactions.wait_for(1));
  }
  // The push was stored all the same; a later pull on a new connection sees it.
  auto reply = one(Data(Data::SyncConfig{}));
  // The pull goes through the same server, which also shows that the failed reply ended neither
  // the accept loop nor its thread.
  ASSERT_TRUE(reply && std::get<Data::SyncConfig>(reply->v).value);
  EXPECT_EQ(std::get<Data::SyncConfig>(reply->v).value->second.options.at("version"), "closed");
  EXPECT_EQ(reactions.count(), 1);
  // The lost reply is noted at debug level with its call site.
  bool noted = false;
  for (const auto& l : cap.lines())
    noted |= l.level == pvk_common::log::Level::Debug && l.message.find(", libquendrix::ipc:src/ipc/service/sync.cpp:") != std::string::npos;
  EXPECT_TRUE(noted);
}

// 64 clients push and pull at once. Every reply arrives in the order of its
// connection's requests, and a watcher reading the files with tomllib
// meanwhile only ever sees complete pushed versions.
TEST_F(Sync, PushAndPullFromManyClientsConcurrency) {
  // Each client sends three pushes and three pulls, which makes 384 requests in all.
  constexpr int kClients = 64, kRounds = 3;
  // The first version keeps the watcher's rule too (sample_config2: nat_type 1, serial 5).
  ASSERT_TRUE(accepted(one(push_of(sample_config(), sample_config2("1-5")))));
  const fsys::path f2 = pc::Config::file_path("2");
  // Placed one level above the settings folder, so creating it does not disturb the directory
  // being watched.
  const fsys::path stop = f2.parent_path().parent_path() / "stop-watching";

  qx_test::ProcessOutput watched;
  std::thread watcher([&] {
    // A version is complete when version equals check and also equals nat_type and serial joined
    // by a dash. The loop ends when the stop file appears, and one more check follows, so the
    // final state is covered and at least one read is counted.
    watched = qx_test::run_python(
        "import sys, os, tomllib\n"
        "path, stop = sys.argv[1], sys.argv[2]\n"
        "seen = bad = 0\n"
        "def check():\n"
        "    global seen, bad\n"
        "    with open(path, 'rb') as f: s = tomllib.load(f)\n"
        "    o = s.get('options', {})\n"
        "    v = o.get('version', '')\n"
        "    ok = v == o.get('check') and v == f\"{s.get('nat_type')}-{s.get('serial')}\" and s.get('unlock_pin', '').startswith('00')\n"
        "    seen += 1\n"
        "    bad += 0 if ok else 1\n"
        "    if not ok: print('incomplete:', s, file=sys.stderr)\n"
        "while not os.path.exists(stop): check()\n"
        "check()\n"
        "print(seen, bad)\n",
        {f2.string(), stop.string()});
  });

  // Sized before any client starts, and each client appends only to its own entry, so the reply
  // order is recorded separately per connection.
  std::vector<std::vector<std::string>> kinds(kClients);
  {
    Runtime rt;
    rt.block_on([&]() -> awaitable<int> {
      auto ex = co_await boost::asio::this_coro::executor;
      // Counts the clients still running. The last one to finish cancels the timer, which would
      // otherwise never expire, and so ends block_on.
      auto remaining = std::make_shared<int>(kClients);
      auto done = std::make_shared<boost::asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
      for (int i = 0; i < kClients; ++i) {
        boost::asio::co_spawn(
            ex,
            [&, i, remaining, done]() -> awaitable<void> {
              auto conn = co_await connect(sock_, kWaitMs);
              EXPECT_TRUE(conn.ok());
              if (conn.ok()) {
                // All six requests go out before the first reply is read, so several are queued on
                // the connection at once. This is what puts the order of replies to the test.
                for (int k = 1; k <= kRounds; ++k) {
                  // Client 3 in its first round pushes version 3-11 with nat_type 3 and serial 11.
                  // No two pushes share a version, and a file combining two of them breaks the
                  // watcher's rule.
                  pc::Config2 c2 = sample_config2(fmt::format("{}-{}", i, k + 10));
                  c2.nat_type = i;
                  c2.serial = k + 10;
                  Data push = push_of(sample_config(), c2);
                  Data pull(Data::SyncConfig{});
                  auto sent = co_await conn->send(push);
                  EXPECT_TRUE(sent.ok());
                  sent = co_await conn->send(pull);
                  EXPECT_TRUE(sent.ok());
                }
                for (int k = 0; k < 2 * kRounds; ++k) {
                  auto next = co_await conn->next_timeout(kWaitMs);
                  if (!next.ok() || !next->has_value()) {
                    // A missing reply still takes a slot, so the comparison below shows at which
                    // position it was lost.
                    kinds[i].push_back("none");
                    continue;
                  }
                  auto* s = std::get_if<Data::SyncConfig>(&(*next)->v);
                  kinds[i].push_back(!s ? std::string((*next)->name()) : s->value ? "pulled" : "pushed");
                }
              }
              if (--*remaining == 0) done->cancel();
            },
            pvk_common::log::Detached{});
      }
      boost::system::error_code ec;
      co_await done->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      co_return 0;
    }());
  }
  // Written only after every client has finished, so the watcher covers the whole run. The output
  // it fills in may be read only after the join.
  qx_test::write_file(stop, "");
  watcher.join();

  const std::vector<std::string> expected = {"pushed", "pulled", "pushed", "pulled", "pushed", "pulled"};
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(kinds[i], expected) << "client " << i;
  EXPECT_EQ(watched.status, 0) << watched.err;
  // bad starts at -1, so output that cannot be parsed does not pass for zero incomplete reads.
  int seen = 0, bad = -1;
  EXPECT_EQ(std::sscanf(watched.out.c_str(), "%d %d", &seen, &bad), 2) << watched.out;
  EXPECT_GT(seen, 0);
  EXPECT_EQ(bad, 0) << watched.err.substr(0, 2000);
}

// Pulls share reads of the settings file while others are under way, yet every
// pull answers with the file as it stood when the pull was sent: 16 clients
// pull back to back while the grant field is replaced on disk (by rename, as
// the store does) and a pull sent after each replacement must show it.
TEST_F(Sync, PullAmongManyPullsShowsTheFileAsItStoodWhenSent) {
  pc::Config2 c2 = sample_config2("v1");
  c2.trusted_devices_v2 = pc::TomlValue::text("00grants-0");
  ASSERT_TRUE(accepted(one(push_of(sample_config(), c2))));
  const fsys::path f2 = pc::Config::file_path("2");
  // Every later version is made from this first text, in which the searched string is known to
  // occur, and not from the previous replacement.
  const std::string text = qx_test::read_file(f2);
  ASSERT_NE(text.find("00grants-0"), std::string::npos);

  std::atomic<bool> stop{false};
  std::atomic<int> pulled{0};
  std::thread load([&] {
    Runtime rt;
    rt.block_on([&]() -> awaitable<int> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto remaining = std::make_shared<int>(16);
      auto done = std::make_shared<boost::asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
      for (int i = 0; i < 16; ++i) {
        boost::asio::co_spawn(
            ex,
            [&, remaining, done]() -> awaitable<void> {
              auto conn = co_await connect(sock_, kWaitMs);
              EXPECT_TRUE(conn.ok());
              // Each client has one pull under way at a time and sends the next as soon as the
              // reply is in. A failed send or a missing reply ends that client quietly; the
              // replacements below do not depend on it.
              while (conn.ok() && !stop) {
                if (!(co_await conn->send(Data(Data::SyncConfig{}))).ok()) break;
                auto next = co_await conn->next_timeout(kWaitMs);
                if (!next.ok() || !next->has_value()) break;
                ++pulled;
              }
              if (--*remaining == 0) done->cancel();
            },
            pvk_common::log::Detached{});
      }
      boost::system::error_code ec;
      co_await done->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      co_return 0;
    }());
  });
  // With 16 clients, more than 16 replies mean that at least one client is already on a further
  // round, so the load is running before the first replacement.
  qx_test::wait_until([&] { return pulled > 16; }, kWaitMs);

  for (int k = 1; k <= 30; ++k) {
    const std::string grants = fmt::format("00grants-{}", k);
    std::string next = text;
    // The 10 characters of 00grants-0 are replaced by text that may be longer: 00grants-10 has 11,
    // so the file size changes along the way too.
    next.replace(next.find("00grants-0"), 10, grants);
    qx_test::write_file(f2.string() + ".next", next);
    // The new text is complete before it takes the old name, so a reader opens either the old file
    // or the new one and never a half-written one.
    fsys::rename(f2.string() + ".next", f2);
    // Sent strictly after the rename. If this pull were given the result of a read begun earlier,
    // round 5 could still show 00grants-4.
    auto reply = one(Data(Data::SyncConfig{}));
    ASSERT_TRUE(reply);
    auto* s = std::get_if<Data::SyncConfig>(&reply->v);
    ASSERT_TRUE(s && s->value) << reply->name();
    ASSERT_TRUE(s->value->second.trusted_devices_v2 && s->value->second.trusted_devices_v2->as_text());
    EXPECT_EQ(*s->value->second.trusted_devices_v2->as_text(), grants);
  }
  stop = true;
  load.join();
  // The wait above does not report a timeout, so this is where a run without real load fails.
  EXPECT_GT(pulled.load(), 16);
}

// Every pull reads the settings file and takes the identity record as it is in
// memory at that moment: each change below, whether or not it shows in the
// file's status, must show in the next pull.
TEST_F(Sync, PullShowsEveryChange) {
  pc::Config c = sample_config();
  ASSERT_TRUE(accepted(one(push_of(c, sample_config2("v1", "00grants-00")))));
  const fsys::path f2 = pc::Config::file_path("2");
  const fsys::path dir = f2.parent_path();

  // A failed pull puts a marker in angle brackets into grants, which makes the comparison fail and
  // print the reason.
  struct Pulled {
    std::string grants, salt;
  };
  auto pull = [&]() -> Pulled {
    auto reply = one(Data(Data::SyncConfig{}));
    if (!reply) return {"<no reply>", ""};
    auto* s = std::get_if<Data::SyncConfig>(&reply->v);
    if (!s || !s->value) return {"<" + error_text(reply) + ">", ""};
    const auto& v2 = s->value->second.trusted_devices_v2;
    return {v2 && v2->as_text() ? *v2->as_text() : "", s->value->first.salt};
  };
  // The file's text with other grants of the same length.
  auto with_grants = [&](const std::string& grants) {
    // All grants here have the form 00grants-NN, 11 characters, so the text keeps its length. The
    // in-place case depends on that.
    std::string text = qx_test::read_file(f2);
    const size_t at = text.find("00grants-");
    EXPECT_NE(at, std::string::npos) << text;
    return at == std::string::npos ? text : text.replace(at, grants.size(), grants);
  };

  struct Case {
    const char* name;
    std::function<void()> change;
    std::string grants, salt;
  };
  // The cases build on one another: each expected pair is the state after all changes so far,
  // which is why the grants stay at 00grants-02 over the two cases that do not touch them.
  const std::vector<Case> cases = {
      {"replaced by rename",
       [&] {
         qx_test::write_file(f2.string() + ".next", with_grants("00grants-01"));
         fsys::rename(f2.string() + ".next", f2);
       },
       "00grants-01", c.salt},
      {"rewritten in place, same size, times restored",
       [&] {
         struct stat before {};
         ASSERT_EQ(::stat(f2.c_str(), &before), 0);
         const std::string text = with_grants("00grants-02");
         // Opened without O_TRUNC and written from offset 0, so the inode and size stay the same.
         // With the times put back as well, anyone comparing inode, size and modification time
         // would take the file for unchanged.
         int fd = ::open(f2.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
         struct stat after {};
         ASSERT_EQ(::stat(f2.c_str(), &after), 0);
         ASSERT_EQ(after.st_ino, before.st_ino);
         ASSERT_EQ(after.st_size, before.st_size);
         ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
         ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
       },
       "00grants-02", c.salt},
      {"mode changed", [&] { fsys::permissions(f2, fsys::perms::owner_read); }, "00grants-02", c.salt},
      {"identity changed in memory",
       [&] {
         pc::Config next = pc::Config::get();
         // Set in memory only through the record's own interface, with the settings file left
         // alone, so this change cannot be noticed by looking at that file.
         next.salt = "changed-salt-0123456789abcdefghi";
         ASSERT_TRUE(pc::Config::set(next).ok());
       },
       "00grants-02", "changed-salt-0123456789abcdefghi"},
      {"pushed",
       [&] { ASSERT_TRUE(accepted(one(push_of(c, sample_config2("v2", "00grants-03"))))); },
       "00grants-03", c.salt},
      {"removed", [&] { fsys::remove(f2); }, "", c.salt},
      {"folder swapped by rename",
       [&] {
         auto text = sample_config2("v3", "00grants-04").to_toml();
         ASSERT_TRUE(text.ok());
         const std::string fresh = dir.string() + ".fresh";
         fsys::create_directories(fresh);
         qx_test::write_file(fsys::path(fresh) / f2.filename(), *text);
         // The whole folder is exchanged, so a descriptor or watch kept on the old directory would
         // go on showing the old contents. The path must be resolved again to reach 00grants-04.
         fsys::rename(dir, dir.string() + ".old");
         fsys::rename(fresh, dir);
       },
       "00grants-04", c.salt},
  };

  Pulled first = pull();
  EXPECT_EQ(first.grants, "00grants-00");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.change();
    Pulled now = pull();
    EXPECT_EQ(now.grants, k.grants);
    EXPECT_EQ(now.salt, k.salt);
  }
  std::error_code ec;
  // The folder set aside by the last case is removed here.
  fsys::remove_all(dir.string() + ".old", ec);
}

// The handler abandoned while its push waits for the blocking pool (the
// runtime shuts down): the reactions run at that moment, once, and the push
// itself still runs to its end.
class SyncAbandoned : public td_test::TrustedEnv {};

TEST_F(SyncAbandoned, ReactionsRunOnceWhenTheTaskIsDroppedMidWrite) {
  ReactionCounter reactions;
  int fds[2];
  // fds[1] goes to the service side's Connection, which then owns it; fds[0] is the peer's end and
  // is closed by the test. Both are non-blocking, so the final read cannot hang.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  {
    // The push's blocking task waits for the storage lock held here.
    std::optional<pvk_common::Result<trusted_devices::storage::StorageGuard>> held(
        trusted_devices::storage::lock_storage());
    ASSERT_TRUE(held->ok());
    Runtime rt;
    std::optional<Connection> conn;
    conn.emplace(rt.io().get_executor(), fds[1]);
    const Data push = push_of(sample_config(), sample_config2("dropped"));
    rt.block_on([&]() -> awaitable<int> {
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(ex, handle_request(*conn, push), pvk_common::log::Detached{});
      // Let the handler run up to its wait for the blocking pool.
      for (int i = 0; i < 50; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
      co_return 0;
    }());
    // The push is still blocked and its handler still suspended, so nothing may have been counted
    // yet.
    EXPECT_EQ(reactions.count(), 0);
    held.reset();  // the task may finish now
    // Closes the service's end while the handler is suspended. block_on has returned, so the
    // handler is not resumed to write a reply, and the peer sees only the close.
    conn.reset();
  }  // the runtime waits for the pool, then drops the suspended handler
  EXPECT_EQ(reactions.count(), 1);
  // Read from the file itself, which shows that the blocking task finished its write although its
  // handler was dropped.
  EXPECT_EQ(pc::read_config2_file()->options.at("version"), "dropped");
  // Nothing was answered: the peer reads end of stream at once.
  char buf[16];
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 0);
  ::close(fds[0]);
}

}  // namespace
}  // namespace libquendrix::ipc
