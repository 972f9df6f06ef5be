/*
 * Checks the splitting and rewriting of targets with tables of cases, and the warning about a bad
 * port option with a clock the test moves by hand. The rewriting tests go through the real Config:
 * the fixture writes the options, then to_ws_url reads them back. Since options outlast a single
 * case, set() has to run before each call that depends on different ones. The throttling test
 * relies on this the other way round and reuses the options its loop left behind.
 */
#include "libs/pvk_common/websocket_url.h"

#include <gtest/gtest.h>

#include <map>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/log/throttle.h"
#include "tests/support/support.h"

namespace pvk_common::websocket {
namespace {

using config::Config;
using Options = std::map<std::string, std::string>;

class WsUrl : public ::testing::Test {
 protected:
  void set(const Options& options) {
    // Each key is written every time, and one missing from the map is set to empty, so no case
    // inherits an option from the case before it. A new option read by to_ws_url has to be added
    // to this list for the same reason.
    for (const char* key : {"allow-websocket", "custom-rendezvous-server", "relay-server", "websocket-port",
                            "api-server"})
      ASSERT_TRUE(Config::set_option(key, options.contains(key) ? options.at(key) : "").ok());
  }
  qx_test::TempDir home_;
  // Declared after home_ because its initializer reads the path of that directory; members are
  // built in the order of declaration.
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
};

TEST_F(WsUrl, SplitHostPort) {
  using R = std::optional<std::pair<std::string, int32_t>>;
  // An empty want stands for "does not split". The accepted rows also fix less obvious results: an
  // empty host is allowed, a '+' before the port is dropped, and the brackets stay part of the
  // host.
  struct Case {
    const char* address;
    R want;
  } cases[] = {
      {"host:21116", std::pair{"host", 21116}},
      {":5", std::pair{"", 5}},
      {"[2001:db8::1]:21116", std::pair{"[2001:db8::1]", 21116}},
      {"host:+7", std::pair{"host", 7}},
      {"2001:db8::1", {}},  // a bare IPv6 address has no port
      {"host", {}},
      {"host:0", {}},
      {"host:-1", {}},
      {"host:abc", {}},
      {"a:b:c", {}},
      {"host:65536", {}},  // no usable port
      {"host:99999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_host_port(c.address), c.want) << c.address;
}

TEST_F(WsUrl, Rewrite) {
  struct Case {
    // Only what differs from empty is listed; set() fills in the rest. With no rendezvous server
    // given, the expected ports below follow from 21116.
    Options options;
    const char* target;
    const char* want;
  } cases[] = {
      // Not exactly "Y": every target unchanged.
      {{}, "1.2.3.4:21116", "1.2.3.4:21116"},
      {{{"allow-websocket", "N"}}, "1.2.3.4:21116", "1.2.3.4:21116"},
      {{{"allow-websocket", "y"}}, "ws://x/ws/id", "ws://x/ws/id"},
      // IP targets with the default rendezvous port 21116.
      {{{"allow-websocket", "Y"}}, "1.2.3.4:21116", "ws://1.2.3.4:21118"},
      {{{"allow-websocket", "Y"}}, "1.2.3.4:21115", "ws://1.2.3.4:21118"},
      {{{"allow-websocket", "Y"}}, "1.2.3.4:21117", "ws://1.2.3.4:21119"},
      {{{"allow-websocket", "Y"}}, "[2001:db8::1]:21116", "ws://[2001:db8::1]:21118"},
      {{{"allow-websocket", "Y"}, {"api-server", "https://api.example"}}, "1.2.3.4:21116", "ws://1.2.3.4:21118"},
      // A rendezvous server on port 30000 moves the shift.
      {{{"allow-websocket", "Y"}, {"custom-rendezvous-server", "rs.example:30000"}}, "1.2.3.4:29999",
       "ws://1.2.3.4:30002"},
      {{{"allow-websocket", "Y"}, {"custom-rendezvous-server", "rs.example:30000"}}, "1.2.3.4:30000",
       "ws://1.2.3.4:30002"},
      {{{"allow-websocket", "Y"}, {"custom-rendezvous-server", "rs.example:30000"}}, "1.2.3.4:30001",
       "ws://1.2.3.4:30003"},
      // Named hosts: the path names the service, the port is dropped.
      {{{"allow-websocket", "Y"}}, "rs.example:21116", "ws://rs.example/ws/id"},
      {{{"allow-websocket", "Y"}}, "rs.example:21115", "ws://rs.example/ws/id"},
      {{{"allow-websocket", "Y"}}, "relay.example:21117", "ws://relay.example/ws/relay"},
      {{{"allow-websocket", "Y"}, {"api-server", "https"}}, "rs.example:21116", "wss://rs.example/ws/id"},
      {{{"allow-websocket", "Y"}, {"api-server", "http://api.example"}}, "rs.example:21116", "ws://rs.example/ws/id"},
      {{{"allow-websocket", "Y"}, {"api-server", "http"}}, "rs.example:21116", "ws://rs.example/ws/id"},
      // "websocket-port" only for a configured server's host, compared without case.
      {{{"allow-websocket", "Y"}, {"websocket-port", "8443"}, {"custom-rendezvous-server", "RS.example:21116"}},
       "rs.example:21116", "ws://rs.example:8443/ws/id"},
      {{{"allow-websocket", "Y"}, {"websocket-port", "+8443"}, {"relay-server", "relay.example"}},
       "relay.example:21117", "ws://relay.example:8443/ws/relay"},
      {{{"allow-websocket", "Y"}, {"websocket-port", "8443"}, {"relay-server", "relay.example"}}, "other.example:1",
       "ws://other.example/ws/relay"},
      {{{"allow-websocket", "Y"}, {"websocket-port", "8443"}, {"relay-server", "relay.example"}},
       "relay.example.com:1", "ws://relay.example.com/ws/relay"},
      // Unchanged: no port, port 0, not a number, two colons, bare IPv6, already a URL.
      {{{"allow-websocket", "Y"}}, "rs.example", "rs.example"},
      {{{"allow-websocket", "Y"}}, "rs.example:0", "rs.example:0"},
      {{{"allow-websocket", "Y"}}, "rs.example:abc", "rs.example:abc"},
      {{{"allow-websocket", "Y"}}, "a:b:c", "a:b:c"},
      {{{"allow-websocket", "Y"}}, "2001:db8::1", "2001:db8::1"},
      {{{"allow-websocket", "Y"}}, "::1", "::1"},
      {{{"allow-websocket", "Y"}}, "wss://x.example/ws/id", "wss://x.example/ws/id"},
      {{{"allow-websocket", "Y"}}, "", ""},
      // A port whose shift would leave 1..65535 stays on TCP.
      {{{"allow-websocket", "Y"}}, "1.2.3.4:65534", "1.2.3.4:65534"},
      {{{"allow-websocket", "Y"}}, "1.2.3.4:65533", "ws://1.2.3.4:65535"},
      // A rendezvous port out of range counts as none: the default 21116.
      {{{"allow-websocket", "Y"}, {"custom-rendezvous-server", "rs.example:70000"}}, "1.2.3.4:21115",
       "ws://1.2.3.4:21118"},
  };
  for (const auto& c : cases) {
    set(c.options);
    // The target is printed on failure, but several rows share one, so the wanted value in the
    // message helps to tell them apart.
    EXPECT_EQ(to_ws_url(c.target), c.want) << c.target;
  }
}

// Time for the throttle: it stands still unless the test assigns to it, so the outcome does not
// depend on how fast the loop runs.
log::MonotonicClock::time_point g_now;
log::MonotonicClock::time_point fake_now() { return g_now; }

TEST_F(WsUrl, InvalidWebsocketPortIsIgnoredWithAThrottledWarning) {
  // Installed before the first warning, so that the start of the interval and its end are both
  // measured on the fake clock.
  sys::ScopedSource<log::ThrottleEnv> clock(log::throttle_env(), [](log::ThrottleEnv& e) { e.now = &fake_now; });
  g_now = log::MonotonicClock::time_point(std::chrono::hours(9000));
  log::Capture capture;
  // Each value fails at a different point of the parser: "0" is below the range, "70000" has five
  // digits but exceeds 65535, "-1" starts with a character that is no digit, "84a3" has one in the
  // middle, and "+" is empty once the sign is removed.
  for (const char* bad : {"0", "70000", "-1", "84a3", "+"}) {
    set({{"allow-websocket", "Y"}, {"websocket-port", bad}, {"relay-server", "relay.example"}});
    // A bad option costs only the port suffix: the URL is the one an unset option would give.
    EXPECT_EQ(to_ws_url("relay.example:1"), "ws://relay.example/ws/relay") << bad;
  }
  // The first is logged at once; the other four wait for the interval.
  EXPECT_EQ(capture.find("Ignoring invalid websocket-port: ", log::Level::Warn),
            std::vector<std::string>{"Ignoring invalid websocket-port: 0"});
  // One second past the 60 second interval given to the warning in to_ws_url.
  g_now += std::chrono::seconds(61);
  // The options are still those of the last round, so this call meets "+" again and triggers the
  // next warning.
  EXPECT_EQ(to_ws_url("relay.example:1"), "ws://relay.example/ws/relay");
  // The count is made up of the four warnings held back in the loop and the one just raised; the
  // text is that of the latest.
  EXPECT_EQ(capture.find("Ignoring invalid websocket-port: +", log::Level::Warn),
            std::vector<std::string>{"Ignoring invalid websocket-port: + (x5)"});
}

}  // namespace
}  // namespace pvk_common::websocket
