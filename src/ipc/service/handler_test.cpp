/*
 * Drives the IPC request handler over real socket pairs and compares its replies, log lines and
 * effects on stored state with expected values. The base fixture serves one end of the pair and
 * plays the client on the other, and a marker request sent after the real one turns "no reply"
 * into something that can be observed without waiting for a timeout. Each request gets a new
 * connection, but configuration, options, caches and privacy state belong to the process, so what
 * one request leaves behind is seen by the next. Tables therefore depend on their row order, and
 * tests put shared state back when they finish. The close tests replace process exit and relaunch
 * with hooks that record what was called and when.
 */
#include "src/ipc/service/handler.h"

#include "src/common/nat_type.h"
#include "src/ipc/service/session_state.h"
#include "src/pvks_http/sync/sync_flag.h"
#include "libs/vcodec/hwcodec.h"
#include "libs/pvk_common/config/local_config.h"

#include <regex>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/pvk_common/config/temporary_password.h"


#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/sys/sim/display.h"
#include "libs/sys/sim/input_events.h"
#include "libs/sys/sim/main_queue.h"
#include "src/common/app_control.h"
#include "src/common/session_role.h"
#include "src/privacy_mode/blackout.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/server/input_service.h"

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/tls.h"
#include "src/ipc/service/options_reactions.h"
#include "src/rendezvous_mediator/restart.h"
#include "src/server/audio_service.h"
#include "src/ipc/transport/runtime.h"
#include "src/trusted_devices/test_env.h"
#include "tests/support/support.h"
#include "libs/pvk_common/log/detached.h"

namespace libquendrix::ipc {
namespace {

namespace pc = pvk_common::config;
using pvk_common::log::Capture;
using pvk_common::log::Level;

// The handler on one end of a socket pair (channel with the empty postfix, so
// every variant reaches it) and a client on the other, both on one runtime.
class Handler : public td_test::TrustedEnv {
 protected:
  // Empties the built-in settings after each test, because the password table disables password
  // changes through them and ends with that setting still in place.
  ~Handler() override { pc::builtin_settings().replace({}); }

  // Runs body as the client of a newly served connection and blocks until it finishes. The serving
  // coroutine is detached, so the call waits for body alone. A failed ASSERT in here returns from
  // this helper, not from the calling test.
  void with_client(std::function<awaitable<void>(Connection&)> body) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    Runtime rt;
    // The lambda is a temporary, but it lives until block_on returns at the end of this full
    // expression, so the captured fds and body stay valid across each suspension of the coroutine.
    rt.block_on([&]() -> awaitable<int> {
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(ex, serve_connection(Connection(ex, fds[1]), ""), pvk_common::log::Detached{});
      Connection client(ex, fds[0]);
      co_await body(client);
      co_return 0;
    }());
  }

  // Sends `request`, then a NatType read as a marker: the answer to the request
  // (nullopt when it got none) is whatever arrives before the marker's answer.
  // (Messages are named locals: g++ 12 mishandles temporaries in co_await.)
  static awaitable<std::optional<Data>> exchange(Connection& c, Data request) {
    // The marker is sent without waiting for the first answer, which works because one
    // connection's messages are handled in order. A request that is answered yields two messages,
    // the reply and then the marker's; an ignored one yields the marker's alone.
    Data marker(Data::NatType{});
    auto sent = co_await c.send(request);
    EXPECT_TRUE(sent.ok());
    sent = co_await c.send(marker);
    EXPECT_TRUE(sent.ok());
    auto first = co_await c.next_timeout(qx_test::scaled_ms(20000));
    EXPECT_TRUE(first.ok() && first->has_value());
    if (!first.ok() || !first->has_value()) co_return std::nullopt;
    // A NatType arriving first means the request was passed over. For the same reason a NatType
    // request cannot be tested through this function: its own answer would be taken for the
    // marker's.
    if (std::holds_alternative<Data::NatType>((*first)->v)) co_return std::nullopt;
    // Reading the marker's answer next shows that the request produced exactly one reply; a second
    // reply would arrive here and fail the variant check.
    auto echo = co_await c.next_timeout(qx_test::scaled_ms(20000));
    EXPECT_TRUE(echo.ok() && echo->has_value() && std::holds_alternative<Data::NatType>((*echo)->v));
    co_return std::move(**first);
  }

  // Sends one request over its own socket pair and runtime and returns the reply, or nullopt when
  // there was none. Capturing request by reference is sound because with_client does not return
  // before the coroutine is done.
  std::optional<Data> ask(const Data& request) {
    std::optional<Data> got;
    with_client([&](Connection& conn) -> awaitable<void> {
      auto r = co_await exchange(conn, request);
      got = std::move(r);
    });
    return got;
  }

  // An absent value makes this a read, while a present one makes it a write, even when it is the
  // empty string: config_request("id", "") is an attempt to store an empty id.
  static Data config_request(std::string name, std::optional<std::string> value) {
    return Data(Data::Config{std::make_pair(std::move(name), std::move(value))});
  }
};

// The fingerprint text as Python writes it from the key bytes.
std::string py_fingerprint(const std::vector<uint8_t>& key) {
  // Python groups the digits on its own, so the expected text does not come from the C++ function
  // under test. The key travels as hexadecimal because raw bytes, zeros included, cannot be passed
  // as a command-line argument.
  auto r = qx_test::run_python(
      "import sys\nh = bytes.fromhex(sys.argv[1]).hex()\n"
      "print(' '.join(h[i:i+4] for i in range(0, len(h), 4)), end='')",
      {qx_test::to_hex(std::string(key.begin(), key.end()))});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Walks through reads and writes of named configuration values in one sequence. Rows build on
// earlier ones: the permanent password reads as "N" until the row that sets it and as "Y"
// afterwards, and the voice-call device is read back after its write.
TEST_F(Handler, ConfigReadAndWriteTables) {
  // The stored server list counts from serial 4 on.
  auto c2 = pc::Config2::get();
  c2.serial = 4;
  // One server without a port and one with a port cover both forms. The rendezvous_server row
  // expects "a.example:21116,a.example,b.example:3": the first server with the default port added,
  // followed by the list as stored.
  c2.options["rendezvous-servers"] = "a.example,b.example:3";
  ASSERT_TRUE(pc::Config2::set(c2).ok());
  const std::string salt = pc::Config::get_salt();
  ASSERT_EQ(salt.size(), 32u);
  const std::string id = pc::Config::get_id();

  using Check = std::function<void()>;
  // One request with its surroundings: setup runs before the log capture begins, and check runs
  // once the reply has been compared.
  struct Case {
    std::string label;
    std::function<void()> setup;
    Data request;
    // The expected reply: nullopt for none.
    std::optional<Data> reply;
    // A line named here has to appear exactly once. When it is empty, the row instead demands that
    // no line containing "updated" was written, which covers reads as well as a write to an
    // unknown name.
    std::string log;  // a line that must be written ("" for none expected)
    Check check;
  };
  // A reply to a read has the same shape as a write, name and value together, so the request
  // builder also makes the expected answers. A nullopt value means the name was answered but has
  // no value to give.
  auto answer = [](std::string name, std::optional<std::string> v) { return config_request(name, v); };
  // Lives outside the table because one row's setup fills it and the same row's check reads it
  // after the request.
  std::string temporary_before;
  // Expected replies are computed while this table is built, before a single row has run. The row
  // reading the temporary password therefore has to stand before the one that replaces it.
  const std::vector<Case> cases = {
      // reads
      {"id", {}, config_request("id", {}), answer("id", id), "", {}},
      {"ID is another name", {}, config_request("ID", {}), answer("ID", {}), "", {}},
      {"salt", {}, config_request("salt", {}), answer("salt", salt), "", {}},
      {"unlock-pin", [] { ASSERT_TRUE(pc::Config::set_unlock_pin("2468").ok()); }, config_request("unlock-pin", {}),
       answer("unlock-pin", "2468"), "", {}},
      {"permanent-password-set", {}, config_request("permanent-password-set", {}),
       answer("permanent-password-set", "N"), "", {}},
      {"permanent-password-is-preset", {}, config_request("permanent-password-is-preset", {}),
       answer("permanent-password-is-preset", "N"), "", {}},
      {"storage and salt", {}, config_request("permanent-password-storage-and-salt", {}),
       answer("permanent-password-storage-and-salt", "\n" + salt), "", {}},
      {"permanent-password is never read", {}, config_request("permanent-password", {}),
       answer("permanent-password", {}), "", {}},
      {"fingerprint unconfirmed", [] { pc::Config::set_key_confirmed(false); }, config_request("fingerprint", {}),
       answer("fingerprint", {}), "", {}},
      {"rendezvous_server", {}, config_request("rendezvous_server", {}),
       answer("rendezvous_server", "a.example:21116,a.example,b.example:3"), "", {}},
      {"rendezvous_servers", {}, config_request("rendezvous_servers", {}),
       answer("rendezvous_servers", "a.example,b.example:3"), "", {}},
      // writes
      {"empty id", {}, config_request("id", ""), std::nullopt, "Ignoring empty id write over IPC",
       [&] { EXPECT_EQ(pc::Config::get_id(), id); }},
      {"id", [] { pc::Config::set_key_confirmed(true); }, config_request("id", "newid42"), std::nullopt,
       "id updated",
       [] {
         // The setup confirmed the key beforehand, so finding it unconfirmed here shows that the
         // id write withdrew the confirmation.
         EXPECT_EQ(pc::Config::get_id(), "newid42");
         EXPECT_FALSE(pc::Config::get_key_confirmed());
       }},
      {"same salt still runs the task", {}, config_request("salt", salt), std::nullopt, "salt updated",
       [&] { EXPECT_EQ(pc::Config::get_salt(), salt); }},
      {"new salt", {}, config_request("salt", "s2s2s2"), std::nullopt, "salt updated",
       [] { EXPECT_EQ(pc::Config::get_password_storage_and_salt().second, "s2s2s2"); }},
      {"unlock-pin", {}, config_request("unlock-pin", "1357"), std::nullopt, "unlock-pin updated",
       [] { EXPECT_EQ(pc::Config::get_unlock_pin(), "1357"); }},
      {"voice-call-input", {}, config_request("voice-call-input", "table-mic"), std::nullopt,
       "voice-call-input updated",
       [] { EXPECT_EQ(server::audio_service::get_voice_call_input_device(), "table-mic"); }},
      {"voice-call-input read", {}, config_request("voice-call-input", {}), answer("voice-call-input", "table-mic"),
       "", {}},
      {"unknown name", {}, config_request("nothing-here", "x"), std::nullopt, "", {}},
      {"temporary-password read", {}, config_request("temporary-password", {}),
       answer("temporary-password", pvk_common::password_security::temporary_password()), "", {}},
      {"temporary-password write makes a new one, ignoring the value",
       [&] { temporary_before = pvk_common::password_security::temporary_password(); },
       config_request("temporary-password", "chosen-by-peer"), std::nullopt, "temporary-password updated",
       [&] {
         // Two comparisons are needed: the first shows that the password changed, the second that
         // it did not become the text sent by the client.
         const std::string now = pvk_common::password_security::temporary_password();
         EXPECT_NE(now, temporary_before);
         EXPECT_NE(now, "chosen-by-peer");
       }},
      {"permanent-password", {}, config_request("permanent-password", "Correct-Horse-9"),
       answer("permanent-password", "Y"), "permanent-password updated",
       [] { EXPECT_EQ(pc::Config::get().password.substr(0, 2), "01"); }},
      {"permanent-password-set after", {}, config_request("permanent-password-set", {}),
       answer("permanent-password-set", "Y"), "", {}},
      {"permanent-password disabled",
       [] { pc::builtin_settings().replace({{"disable-change-permanent-password", "Y"}}); },
       config_request("permanent-password", "Other-Horse-1"), answer("permanent-password", "N"),
       "Changing permanent password is disabled", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.setup) c.setup();
    // Starts after setup so that log lines caused by preparing the row are not counted against the
    // request.
    Capture cap;
    std::optional<Data> got;
    got = ask(c.request);
    EXPECT_EQ(got.has_value(), c.reply.has_value());
    // Both sides are tested before being dereferenced, since a mismatch reported just above does
    // not stop the row. Comparing the JSON text gives a readable difference on failure.
    if (got && c.reply) {
      EXPECT_EQ(got->to_json(), c.reply->to_json());
    }
    if (!c.log.empty()) {
      EXPECT_EQ(cap.find(c.log).size(), 1u);
    }
    if (c.log.empty()) {
      EXPECT_TRUE(cap.find("updated").empty());
    }
    if (c.check) c.check();
  }

  // The fingerprint of a confirmed key, written by Python from the key bytes.
  pc::Config::set_key_confirmed(true);
  std::optional<Data> got;
  got = ask(config_request("fingerprint", {}));
  ASSERT_TRUE(got);
  const auto& fp = std::get<Data::Config>(got->v).value.second;
  ASSERT_TRUE(fp);
  // A 32-byte key gives 64 hexadecimal digits, which make 16 groups of four with 15 spaces between
  // them: 64 + 15 = 79.
  EXPECT_EQ(fp->size(), 79u);
  EXPECT_EQ(*fp, py_fingerprint(pc::Config::get_key_pair().second));
}

// Checks which message kinds are answered and which are passed over in silence. The key is left
// unconfirmed first, so that reading the confirmed key has an empty answer.
TEST_F(Handler, DispatchOfReadsAndIgnoredVariants) {
  pc::Config::set_key_confirmed(false);
  struct Case {
    Data request;
    std::optional<Data> reply;
  };
  using P = std::pair<int64_t, bool>;
  // Several kinds appear both empty and filled, because the content decides between a read and
  // something else. ConfirmedKey is answered when empty and ignored when it carries a pair, and
  // ClickTime{77} is answered with 0, so the number sent is neither stored nor echoed.
  const std::vector<Case> cases = {
      {Data(Data::Test{}), std::nullopt},
      {Data(Data::Login{}), std::nullopt},
      {Data(Data::ClickTime{77}), Data(Data::ClickTime{0})},
      {Data(Data::MouseMoveTime{}), Data(Data::MouseMoveTime{0})},
      {Data(Data::OnlineStatus{}), Data(Data::OnlineStatus{P(0, false)})},
      {Data(Data::NatType{}), Data(Data::NatType{0})},
      {Data(Data::ConfirmedKey{}), Data(Data::ConfirmedKey{})},
      {Data(Data::ConfirmedKey{std::make_pair(Bytes{1}, Bytes{2})}), std::nullopt},
      {Data(Data::Socks{}), Data(Data::Socks{})},
      {Data(Data::SocksWs{}), Data(Data::SocksWs{std::make_pair(std::nullopt, std::string())})},
      {Data(Data::SocksWs{std::make_pair(std::nullopt, std::string("Y"))}), std::nullopt},
      {Data(Data::InstallOption{std::make_pair(std::string("a"), std::string("b"))}), std::nullopt},
      {Data(Data::SecurityConfigError{"x"}), std::nullopt},
      {Data(Data::Options{StringMap{{"a-key", "1"}}}), Data(Data::Options{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.to_json());
    std::optional<Data> got;
    // This one request bypasses ask(), which would mistake its reply for the marker's and report
    // that nothing came. It is sent alone and the first message back is taken as the answer.
    if (std::holds_alternative<Data::NatType>(c.request.v)) {
      with_client([&](Connection& conn) -> awaitable<void> {
        Data request = c.request;
        auto sent = co_await conn.send(request);
        EXPECT_TRUE(sent.ok());
        auto r = co_await conn.next_timeout(qx_test::scaled_ms(20000));
        if (r.ok()) got = std::move(r).value();
      });
    } else {
      got = ask(c.request);
    }
    EXPECT_EQ(got.has_value(), c.reply.has_value());
    if (got && c.reply) {
      EXPECT_EQ(got->to_json(), c.reply->to_json());
    }
  }
  // The option map written above reads back through Options without content.
  std::optional<Data> got;
  got = ask(Data(Data::Options{}));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<Data::Options>(got->v).value->at("a-key"), "1");

  // SystemInfo names the log directory, the identity file and the user.
  got = ask(Data(Data::SystemInfo{}));
  ASSERT_TRUE(got);
  // The expected text fixes the user name as root, so this comparison holds only where the service
  // reports that user.
  EXPECT_EQ(*std::get<Data::SystemInfo>(got->v).value,
            "log_path: " + pc::Config::log_path().string() + ", config: " + pc::Config::file_path("").string() +
                ", username: root");
}

TEST_F(Handler, ProxyWriteStoresOrRemovesAndRequestsRestart) {
  Capture cap;
  // A proxy makes direct UDP unusable and its removal usable again: the NAT
  // retest starts each time.
  std::atomic<int> retests{0};
  // Counts retests in place of starting them. The counter is atomic because the hook need not run
  // on the test's own thread.
  sys::ScopedSource<common::NatTypeEnv> nat(common::nat_type_env(),
                                            [&](common::NatTypeEnv& e) { e.start_test = [&] { ++retests; }; });
  // The generation only means something as a difference, since earlier tests in the same process
  // may have raised it already.
  const uint64_t gen = rendezvous_mediator::restart_generation();
  pc::Socks5Server s{"127.0.0.1:1080", "u", "p"};
  std::optional<Data> got;
  got = ask(Data(Data::Socks{s}));
  EXPECT_FALSE(got);
  EXPECT_EQ(pc::Config::get_socks(), s);
  // An empty proxy address counts as a removal even though a user name and password come with it;
  // the stored proxy must then be gone altogether, not kept with a blank address.
  got = ask(Data(Data::Socks{pc::Socks5Server{"", "u", "p"}}));
  EXPECT_FALSE(got);
  EXPECT_FALSE(pc::Config::get_socks());
  // One restart request for storing the proxy and one for removing it, hence two above the
  // starting generation.
  EXPECT_EQ(rendezvous_mediator::restart_generation(), gen + 2);
  EXPECT_TRUE(rendezvous_mediator::restart_flag_first() && rendezvous_mediator::restart_flag_second());
  EXPECT_EQ(cap.find("socks updated").size(), 2u);
  EXPECT_EQ(retests, 2);
}

// Both hooks append to one list, so their relative order can be checked and not merely that each
// ran. The mutex is needed because they may be called from other threads than the test's.
TEST_F(Handler, AnOptionWriteRetestsTheNatTypeBeforeItsReactions) {
  std::mutex mu;
  std::vector<std::string> events;
  sys::ScopedSource<common::NatTypeEnv> nat(common::nat_type_env(), [&](common::NatTypeEnv& e) {
    e.start_test = [&] {
      std::lock_guard lock(mu);
      events.push_back("retest");
    };
  });
  {
    // The observer is confined to this block, so it is gone again before the recorded events are
    // compared.
    sys::ScopedSource<OptionsReactionsEnv> observer(options_reactions_env(), [&](OptionsReactionsEnv& e) {
      e.observer = [&](const OptionSnapshot&) {
        std::lock_guard lock(mu);
        events.push_back("reactions");
      };
    });
    (void)ask(Data(Data::Options{StringMap{{"allow-websocket", "Y"}}}));  // direct UDP now unusable
    // The map replaces the options; UDP stays unusable: no retest.
    (void)ask(Data(Data::Options{StringMap{{"allow-websocket", "Y"}, {"a-key", "2"}}}));
  }
  std::lock_guard lock(mu);
  // The first write gives "retest" and then "reactions"; the second gives "reactions" alone, which
  // makes three entries. A retest placed after the reactions, or a second one, would change the
  // list.
  EXPECT_EQ(events, (std::vector<std::string>{"retest", "reactions", "reactions"}));
}

// What one option write raised: restart requests, audio lines, the TLS caches
// and the voice-call device.
struct Raised {
  // Measured as the growth of the restart generation during the write, not as its absolute value.
  uint64_t restarts = 0;
  size_t audio_lines = 0;
  bool caches_emptied = false;
  // An absent device and an empty one are different results: nullopt means none is recorded, while
  // emptying the option records "".
  std::optional<std::string> device;
  // Comparing every member at once makes a row fail on an unexpected extra reaction as well as on
  // a missing one.
  friend bool operator==(const Raised&, const Raised&) = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it to print both sides when a row
// differs; without it the failure would show raw bytes.
void PrintTo(const Raised& r, std::ostream* os) {
  *os << "{restarts " << r.restarts << ", audio " << r.audio_lines << ", emptied " << r.caches_emptied << ", device "
      << r.device.value_or("<none>") << "}";
}

// Writes a whole option map against a prepared starting state and checks exactly which reactions
// follow. What counts is the change in effective values, so rewriting the same map raises nothing.
TEST_F(Handler, OptionWriteReactions) {
  struct Case {
    std::string label;
    pc::StringMap before;  // stored before the write
    pc::StringMap overrides;
    pc::StringMap written;
    // The device recorded before the write decides whether the voice option has an effect: writing
    // "mic" over a recorded "mic" gives no audio line, while over no device it gives one.
    std::optional<std::string> device_before;
    Raised expected;
  };
  // The expected values read as restarts, audio lines, caches emptied and device. In the first row
  // two options change but one restart results. Swapping two servers is a change and restarts, and
  // setting audio input and voice device together gives two audio lines, one for each.
  const std::vector<Case> cases = {
      {"only the TLS option", {{"api-server", "x"}}, {}, {{"api-server", "y"}, {"allow-insecure-tls-fallback", "Y"}},
       std::nullopt, {1, 0, true, std::nullopt}},
      {"nothing changed", {{"rendezvous-servers", "a,b"}, {"audio-input", "m"}}, {},
       {{"rendezvous-servers", "a,b"}, {"audio-input", "m"}}, "dev", {0, 0, false, "dev"}},
      {"reordered server list", {{"rendezvous-servers", "a.x,b.x"}}, {}, {{"rendezvous-servers", "b.x,a.x"}}, std::nullopt,
       {1, 0, false, std::nullopt}},
      {"an override hides the change", {{"api-server", "x"}}, {{"api-server", "fixed"}}, {{"api-server", "y"}},
       std::nullopt, {0, 0, false, std::nullopt}},
      {"stop-service", {}, {}, {{"stop-service", "Y"}}, std::nullopt, {1, 0, false, std::nullopt}},
      {"audio input", {}, {}, {{"audio-input", "line-in"}}, std::nullopt, {0, 1, false, std::nullopt}},
      {"voice-call device", {}, {}, {{"voice-call-input", "mic"}}, std::nullopt, {0, 1, false, "mic"}},
      {"voice-call device already recorded", {}, {}, {{"voice-call-input", "mic"}}, "mic", {0, 0, false, "mic"}},
      {"voice-call option emptied", {{"voice-call-input", "mic"}}, {}, {}, "mic", {0, 1, false, ""}},
      {"audio and voice together", {}, {}, {{"audio-input", "a"}, {"voice-call-input", "b"}}, std::nullopt,
       {0, 2, false, "b"}},
  };
  // The stored server list counts from serial 4 on.
  auto c2 = pc::Config2::get();
  c2.serial = 4;
  ASSERT_TRUE(pc::Config2::set(c2).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Overrides from the previous row are dropped before the starting options are stored, and this
    // row's own are put in afterwards, so the stored map is the plain one in each case.
    pc::override_settings().replace({});
    ASSERT_TRUE(pc::Config::set_options(c.before).ok());
    pc::override_settings().replace(c.overrides);
    // Start from the recorded device (set without a restart line being counted).
    server::audio_service::set_voice_call_input_device(c.device_before, true);
    // Both caches get an entry for each row, because finding them empty afterwards proves nothing
    // unless they held something before.
    pvk_common::tls::tls_type_cache().insert("h.example", pvk_common::tls::TlsType::NativeTls);
    pvk_common::tls::accept_invalid_cert_cache().insert("h.example", true);

    Capture cap;
    const uint64_t gen = rendezvous_mediator::restart_generation();
    std::optional<Data> got;
    got = ask(Data(Data::Options{c.written}));
    ASSERT_TRUE(got);
    // A successful write is acknowledged with an Options message without content, not with the
    // resulting map.
    EXPECT_EQ(got->to_json(), Data(Data::Options{}).to_json());
    Raised r;
    r.restarts = rendezvous_mediator::restart_generation() - gen;
    r.audio_lines = cap.find("restart the audio service, freezing now...").size();
    // True only when both caches are empty; a write that cleared just one of them would count as
    // not emptied.
    r.caches_emptied = pvk_common::tls::tls_type_cache().size() == 0 &&
                       pvk_common::tls::accept_invalid_cert_cache().size() == 0;
    r.device = server::audio_service::get_voice_call_input_device();
    EXPECT_EQ(r, c.expected);
    // Ties the log to the counter: each restart request must have left its own line, and a row
    // without restarts must have left none.
    EXPECT_EQ(cap.find("server restart").size(), c.expected.restarts);
  }
  // Overrides and TLS caches outlive the fixture's connections, so they are cleared here for the
  // tests that follow.
  pc::override_settings().replace({});
  pvk_common::tls::reset_tls_caches();
}

}  // namespace
}  // namespace libquendrix::ipc

namespace libquendrix::ipc {
namespace {

// The session-side arms, through the real handler on a non-protected channel.
class SessionArms : public Handler {};

TEST_F(SessionArms, SwitchSides) {
  using A = SwitchSidesUuidAction;
  // Asks about a UUID and key and returns the verdict carried in the fourth tuple element. That
  // element is sent empty, which marks the message as a question. Consume uses up a matching
  // grant, whereas Check leaves it in place.
  auto check = [&](const std::string& uuid, const std::string& key, bool consume) -> std::optional<bool> {
    auto got = ask(Data(Data::SwitchSidesUuid{std::make_tuple(uuid, key, consume ? A(A::Consume{}) : A(A::Check{}),
                                                              std::optional<bool>())}));
    if (!got) return std::nullopt;
    return std::get<3>(std::get<Data::SwitchSidesUuid>(got->v).value);
  };
  // Requests: each reply its own version-4 UUID; one entry per request text.
  auto first = ask(Data(Data::SwitchSidesRequest{"peer"}));
  auto second = ask(Data(Data::SwitchSidesRequest{"peer"}));
  ASSERT_TRUE(first && second);
  const std::string a = std::get<Data::SwitchSidesRequest>(first->v).value;
  const std::string b = std::get<Data::SwitchSidesRequest>(second->v).value;
  // The third group must begin with 4, the version, and the fourth with 8, 9, a or b, the variant
  // bits of a random UUID.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(switch_sides_request_count(), 1u);
  // Grants: a fake clock decides their age.
  auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(50));
  // The clock hook reads this variable by reference, so adding to it later ages the grants without
  // any real waiting.
  auto now = t0;
  sys::ScopedSource<SessionStateEnv> clock(session_state_env(),
                                           [&](SessionStateEnv& e) { e.now = [&] { return now; }; });
  // The four grants share one UUID and differ by key, so the answers below depend on the key and
  // the age and not on the UUID alone.
  const Uuid u = new_uuid_v4();
  const std::string text = uuid_text(u);
  add_switch_sides_grant("fresh", u, t0);
  add_switch_sides_grant("checked", u, t0);
  add_switch_sides_grant("old", u, t0 - std::chrono::seconds(10));
  add_switch_sides_grant("future", u, t0 + std::chrono::seconds(30));
  // Text that does not parse as a UUID is still answered, with false, so the asking side is not
  // left waiting.
  EXPECT_EQ(check("not a uuid", "fresh", true), false);
  EXPECT_EQ(check(text, "nobody", true), false);
  // A mismatching UUID leaves the grant for "fresh" untouched, which the successful consume on the
  // following line confirms.
  EXPECT_EQ(check(uuid_text(new_uuid_v4()), "fresh", false), false);  // another UUID
  EXPECT_EQ(check(text, "fresh", true), true);
  EXPECT_EQ(check(text, "fresh", true), false);  // consumed
  EXPECT_EQ(check(text, "checked", false), true);
  EXPECT_EQ(check(text, "checked", false), true);
  EXPECT_EQ(check(text, "old", false), false);  // exactly 10 s: purged
  EXPECT_EQ(check(text, "future", false), true);  // created in the future: kept
  // The grant for "checked" was made at t0 and is now exactly 10 s old. It had passed twice at age
  // zero, so its age and not the earlier checks is what ends it.
  now += std::chrono::seconds(10);
  EXPECT_EQ(check(text, "checked", false), false);
  // With the fourth element present: ignored.
  EXPECT_FALSE(ask(Data(Data::SwitchSidesUuid{std::make_tuple(text, std::string("future"), A(A::Check{}),
                                                              std::optional<bool>(true))})));
}

TEST_F(SessionArms, CountsHardwareCodecAndLocalOptions) {
  vcodec::common::hwcodec::reset_store();
  EXPECT_EQ(ask(Data(Data::HwCodecConfig{})), Data(Data::HwCodecConfig{}));
  // The stored text is not returned as sent: the unknown member "x" is dropped and the two missing
  // lists come back as empty arrays, while the signature is kept.
  EXPECT_FALSE(ask(Data(Data::HwCodecConfig{std::string(R"({"signature":5,"x":1})")})));
  EXPECT_EQ(ask(Data(Data::HwCodecConfig{})),
            Data(Data::HwCodecConfig{std::string(R"({"signature":5,"ram_encode":[],"ram_decode":[]})")}));
  vcodec::common::hwcodec::reset_store();

  EXPECT_EQ(ask(Data(Data::VideoConnCount{})), Data(Data::VideoConnCount{uint64_t(0)}));
  EXPECT_EQ(ask(Data(Data::ControlPermissionsRemoteModify{})), Data(Data::ControlPermissionsRemoteModify{}));
  EXPECT_EQ(ask(Data(Data::HasNoActiveConns{})), Data(Data::HasNoActiveConns{true}));
  // The session count is a notification without a reply, so its effect is read through the next
  // query: 3 sessions make HasNoActiveConns false, and 0 makes it true again.
  EXPECT_FALSE(ask(Data(Data::ControllingSessionCount{3})));
  EXPECT_EQ(ask(Data(Data::HasNoActiveConns{})), Data(Data::HasNoActiveConns{false}));
  EXPECT_FALSE(ask(Data(Data::ControllingSessionCount{0})));
  EXPECT_EQ(ask(Data(Data::HasNoActiveConns{})), Data(Data::HasNoActiveConns{true}));

  // This message kind carries a key and a command, and the reply carries the value in the
  // command's place.
  auto token = [&](const std::string& key, const std::string& command) {
    return ask(Data(Data::WaylandScreencastRestoreToken{std::make_pair(key, command)}));
  };
  auto value = [](const std::optional<Data>& d) {
    // Gives a missing reply its own text, so that it cannot be confused with a reply whose value
    // is empty.
    return d ? std::get<Data::WaylandScreencastRestoreToken>(d->v).value.second : std::string("<none>");
  };
  ASSERT_TRUE(pc::LocalConfig::set_option("lang", "br").ok());
  // The stored value "br" is read back as "pt-br", so a read passes through the option's
  // normalisation instead of returning the raw text.
  EXPECT_EQ(value(token("lang", "get")), "pt-br");
  EXPECT_FALSE(token("lang", "Get"));  // the command's case matters: nothing sent
  EXPECT_EQ(value(token("lang", "clear")), "");
  EXPECT_EQ(pc::LocalConfig::get_option("lang"), "");
  ASSERT_TRUE(pc::Config::set_option("custom-rendezvous-server", "rs.example.com").ok());
  // The option itself is not written here. Its answer follows from the configured server: "N" with
  // the first host and an empty value with the second.
  EXPECT_EQ(value(token("enable-udp-punch", "get")), "N");
  ASSERT_TRUE(pc::Config::set_option("custom-rendezvous-server", "rs.quendrix.net").ok());
  EXPECT_EQ(value(token("enable-udp-punch", "get")), "");
  ASSERT_TRUE(pc::Config::set_option("custom-rendezvous-server", "").ok());

  // "hide_cm": a value only with the synchronisation flag or a custom name.
  auto hide_cm = [&] {
    auto got = ask(Data(Data::Config{std::make_pair(std::string("hide_cm"), std::optional<std::string>())}));
    return got ? std::get<Data::Config>(got->v).value.second : std::nullopt;
  };
  EXPECT_EQ(hide_cm(), std::nullopt);
  pvks_http::sync::set_sync_flag(true);
  const auto shown = hide_cm();
  // Either value will do, since the point is that the flag makes a value appear where there was
  // none before.
  EXPECT_TRUE(shown == "true" || shown == "false");
  pvks_http::sync::set_sync_flag(false);
}

// The answer is wrapped several times: a response holding a result, which holds either success or
// something else, and inside it the reply kind. Each layer is asserted before it is opened,
// because std::get throws on the wrong alternative.
TEST_F(SessionArms, TrustedDeviceManagementAnswersOnItsPool) {
  auto got = ask(Data(Data::TrustedDeviceManagement{TrustedDeviceAction{TrustedDeviceAction::List{}}}));
  ASSERT_TRUE(got);
  const auto& result = std::get<Data::TrustedDeviceResponse>(got->v).value;
  ASSERT_TRUE(std::holds_alternative<TrustedDeviceResult::Ok>(result.v));
  const auto& reply = std::get<TrustedDeviceResult::Ok>(result.v).value;
  ASSERT_TRUE(std::holds_alternative<TrustedDeviceReply::Devices>(reply.v));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // list behind it is left open.
  EXPECT_EQ(std::get<TrustedDeviceReply::Devices>(reply.v).value.rfind("{\"devices\":", 0), 0u);
  // Checks only that clearing is answered at all, whether with success or with an error.
  EXPECT_FALSE(ask(Data(Data::TrustedDeviceManagement{TrustedDeviceAction{TrustedDeviceAction::Clear{}}})) ==
               std::nullopt);
}

// What the close request did to the process, through the hooks that stand in
// for ending, relaunching and terminating it.
class CloseArm : public Handler {
 protected:
  // The time is stored with each step because the relaunch path is judged by its delays as well as
  // by its order.
  struct Step {
    std::string what;
    std::chrono::steady_clock::time_point at;
  };
  // Prepares one simulated display, an empty main queue bound to this thread and the recording
  // hooks. The exit hook returns to its caller, so the code after it goes on running and the test
  // process survives.
  void SetUp() override {
    Handler::SetUp();
    sys::display::Simulator::instance().reset();
    sys::input::Simulator::instance().reset();
    sys::MainQueue::instance().clear();
    sys::MainQueue::instance().bind_main_thread();
    sys::display::SimDisplay d;
    d.id = 1;
    d.uuid = "UUID-A";
    d.capacity = d.samples = 4;
    sys::display::Simulator::instance().add_display(d);
    app_control_.emplace(common::app_control_env(), [this](common::AppControlEnv& e) {
      e.exit = [this](int status) { note("exit " + std::to_string(status)); };
      e.spawn = [this](const std::string& program, const std::vector<std::string>& args) {
        std::string line = "spawn " + program;
        for (const auto& a : args) line += " " + a;
        note(line);
        return true;
      };
      e.terminate = [this] { note("terminate"); };
    });
    role_.emplace(common::session_role_env(), [](common::SessionRoleEnv&) {});
  }
  // The hooks capture this fixture and are withdrawn before the base fixture is taken down.
  // Privacy mode is switched off here too, since some rows leave it on.
  void TearDown() override {
    app_control_.reset();
    role_.reset();
    (void)MacSetPrivacyMode(false);
    Handler::TearDown();
  }
  // May be called from a thread other than the one polling for the exit, hence the lock around the
  // list.
  void note(std::string what) {
    std::lock_guard lock(mu_);
    steps_.push_back({std::move(what), std::chrono::steady_clock::now()});
  }
  // Returns a copy made under the lock, so callers can loop over it while further steps are being
  // recorded.
  std::vector<Step> steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }
  // Matches the beginning of the step's text, so an exit counts whatever its status.
  bool exited() {
    for (const auto& s : steps())
      if (s.what.rfind("exit", 0) == 0) return true;
    return false;
  }

  std::mutex mu_;
  std::vector<Step> steps_;
  std::optional<sys::ScopedSource<common::AppControlEnv>> app_control_;
  std::optional<sys::ScopedSource<common::SessionRoleEnv>> role_;
};

// Sends Close to the handler under three sets of process arguments and compares the recorded
// ending. Keys are released in each case, but only the server turns privacy mode off, and only the
// process without an argument removes the socket and relaunches the application.
TEST_F(CloseArm, ReleasesKeysEverywhereAndEndsEachRoleItsWay) {
  namespace is = server::input_service;
  const std::string app = "QxCloseTest" + std::to_string(::getpid());
  pc::set_app_name(app);
  struct Case {
    std::vector<std::string> args;
    bool privacy_off;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {{"quendrix", "--server"}, true, {"exit 255"}},
      {{"quendrix", "--cm"}, false, {"exit 255"}},
      {{"quendrix"}, false, {"spawn /usr/bin/open -n /Applications/" + app + ".app", "terminate", "exit 255"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    steps_.clear();
    // The flag belongs to the process and each row expects its own key release, so it is put back
    // to false before the request.
    is::exit_release_done().store(false);
    role_->change([&](common::SessionRoleEnv& e) { e.arguments = c.args; });
    is::record_key_state(is::RavikKey{45}, true);
    // Cleared after the key is recorded as down, so that what is found later was delivered because
    // of the close request.
    sys::input::Simulator::instance().clear_delivered();
    {
      auto lock = privacy_mode::lock_instance();
      // Privacy mode is on for connection 5 before each row, which gives the later check something
      // to find. The lock ends with the block, so it is not held while the handler runs.
      ASSERT_TRUE(*privacy_mode::current_instance().object->enable_for(5));
    }
    // The main channel's socket, which only the main process removes.
    const std::string socket = pc::Config::ipc_path("");
    // A plain file is enough in place of a listening socket, because only its presence at that
    // path is examined afterwards.
    std::filesystem::create_directories(std::filesystem::path(socket).parent_path());
    { std::ofstream(socket) << ""; }

    Capture cap;
    // Taken before the message is sent, so the measured delay can come out longer than the real
    // one but not shorter.
    const auto sent_at = std::chrono::steady_clock::now();
    with_client([&](Connection& conn) -> awaitable<void> {
      Data close(Data::Close{});
      auto st = co_await conn.send(close);
      EXPECT_TRUE(st.ok());
      boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
      // Waits at most 500 times 10 ms, about five seconds, and stops as soon as an exit is
      // recorded. An asynchronous timer is used because the handler shares this runtime, and a
      // blocking sleep would hold it up.
      for (int i = 0; i < 500 && !exited(); ++i) {
        poll.expires_after(std::chrono::milliseconds(10));
        co_await poll.async_wait(boost::asio::use_awaitable);
      }
      // Nothing is replied.
      auto next = co_await conn.next_timeout(100);
      // A timeout and a closed connection both pass; only an actual message is a failure.
      EXPECT_FALSE(next.ok() && next->has_value());
    });

    std::vector<std::string> got;
    for (const auto& s : steps()) got.push_back(s.what);
    EXPECT_EQ(got, c.steps);
    // Keys released in every process, before it could exit.
    {
      std::lock_guard lock(is::keys_down().mu);
      EXPECT_TRUE(is::keys_down().keys.empty());
    }
    const auto delivered = sys::input::Simulator::instance().delivered();
    // One key was down, so exactly one event is expected. It was recorded as 45 and is released as
    // key code 58, which shows that the code is translated on the way out.
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].type, sys::input::kKeyUp);
    EXPECT_EQ(delivered[0].keycode, 58);
    EXPECT_EQ(cap.find("fix_key_down_timeout_at_exit").size(), 1u);
    // Compares two truth values, so it also fails when privacy mode was turned off in a row that
    // expects it to stay on.
    EXPECT_EQ(privacy_mode::native::current_session() == 0, c.privacy_off);
    // The two rows with a single step must leave the file alone, and the row with three steps must
    // have removed it.
    EXPECT_EQ(std::filesystem::exists(socket), c.steps.size() == 1);
    if (c.steps.size() == 3) {
      const auto s = steps();
      // Both delays are checked as lower bounds, so a slow machine cannot fail them.
      EXPECT_GE(s[0].at - sent_at, std::chrono::milliseconds(1500));  // the relaunch after 1.5 s
      EXPECT_GE(s[1].at - s[0].at, std::chrono::milliseconds(300));   // terminate 0.3 s later
    }
    (void)MacSetPrivacyMode(false);
    std::filesystem::remove(socket);
  }
}

// Builds the ordinary macOS implementation under a different key, so a switch to it can be
// recognised by the key while its behaviour stays the same.
std::unique_ptr<privacy_mode::PrivacyMode> test_impl(std::string_view key) {
  return std::make_unique<privacy_mode::MacosPrivacyMode>(key);
}

// The implementation key of an option write is applied before the options are
// stored, and stays applied when storing them fails.
TEST_F(CloseArm, OptionWriteSwitchesPrivacyImplementationFirst) {
  // Reads the current implementation's key and owner under one lock, so the two belong together.
  // The key is copied into a string because it is used after the lock has gone.
  auto owner = [] {
    auto lock = privacy_mode::lock_instance();
    return std::make_pair(std::string(privacy_mode::current_instance().object->impl_key()),
                          privacy_mode::current_instance().object->owner_conn_id());
  };
  {
    auto lock = privacy_mode::lock_instance();
    ASSERT_TRUE(*privacy_mode::current_instance().object->enable_for(5));
  }
  {
    std::lock_guard lock(privacy_mode::impl_registry().mu);
    privacy_mode::impl_registry().constructors.emplace("privacy_mode_impl_test", &test_impl);
  }
  // Neither the key already in use nor an unknown one may replace the object. Owner 5 is the
  // proof, as a newly built object would have owner 0.
  for (const char* keep : {"privacy_mode_impl_macos", "no_such_impl"}) {
    const pc::StringMap map{{"privacy-mode-impl-key", keep}};
    auto got = ask(Data(Data::Options{map}));
    ASSERT_TRUE(got);
    EXPECT_EQ(owner(), std::make_pair(std::string("privacy_mode_impl_macos"), 5)) << keep;
  }
  // A configuration folder that cannot be written: the write fails, the switch stays.
  const auto dir = pc::Config::path("").parent_path();
  std::filesystem::create_directories(dir);
  // Moves the folder away and puts a regular file in its place. Unlike removed write permission,
  // this stops even root from creating files below that path.
  std::filesystem::rename(dir, dir.string() + ".away");
  { std::ofstream(dir) << "not a folder"; }
  const pc::StringMap map{{"privacy-mode-impl-key", "privacy_mode_impl_test"}};
  auto got = ask(Data(Data::Options{map}));
  // The folder is restored before the first assertion, since a failing ASSERT returns at once and
  // would leave later tests without their configuration.
  std::filesystem::remove(dir);
  std::filesystem::rename(dir.string() + ".away", dir);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<Data::SecurityConfigError>(got->v)) << got->to_json();
  // The new key with owner 0 shows that a fresh object took over, although the reply reported that
  // the options could not be stored.
  EXPECT_EQ(owner(), std::make_pair(std::string("privacy_mode_impl_test"), 0));
  EXPECT_EQ(privacy_mode::native::current_session(), 0u);  // the replaced object turned it off
  // The chosen implementation is shared by the whole process, so the usual one is selected again
  // for later tests.
  privacy_mode::switch_impl("privacy_mode_impl_macos");
}

}  // namespace
}  // namespace libquendrix::ipc
