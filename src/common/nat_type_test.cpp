// The NAT type test against the fake rendezvous server listening on the
// rendezvous port and the one below it.
#include "src/common/nat_type.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <thread>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/log.h"
#include "tests/fake_rendezvous/fake_rendezvous.h"
#include "tests/support/daemons.h"
#include "libs/pvk_common/log/detached.h"

namespace libquendrix::common {
namespace {

namespace log = pvk_common::log;
using pvk_common::config::Config;
using pvk_common::config::Config2;

class NatType : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Config::set_socks(std::nullopt).ok());
    ASSERT_TRUE(Config::set_option("allow-websocket", "").ok());
    ASSERT_TRUE(Config::set_option("custom-rendezvous-server", fmt::format("127.0.0.1:{}", server_.port())).ok());
    Config2 c = Config2::get();
    c.nat_type = 0;
    c.serial = 2;
    ASSERT_TRUE(Config2::set(c).ok());
    behave({});
    nat_env_.emplace(nat_type_env(), [this](NatTypeEnv& e) {
      e.sleep = [this](uint64_t s) {
        sleeps_.push_back(s);
        slept_ = true;
        if (on_sleep_) on_sleep_();
      };
    });
  }
  void TearDown() override {
    nat_env_.reset();
    set_nat_settings_refresher(nullptr);
  }
  void behave(qx_test::RendezvousBehaviour b) {
    b.exchange = qx_test::RendezvousBehaviour::Exchange::Plain;
    server_.set(b);
  }
  static std::string probe() {
    boost::asio::io_context io;
    std::string out;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto r = co_await probe_nat_type();
          out = r ? (*r ? "true" : "false") : r.error().message();
        },
        pvk_common::log::Detached{});
    io.run();
    return out;
  }

  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
  qx_test::FakeRendezvous server_{true};
  std::vector<uint64_t> sleeps_;  // written by the test thread, read once it ended
  std::atomic<bool> slept_{false};
  std::function<void()> on_sleep_;
  std::optional<sys::ScopedSource<NatTypeEnv>> nat_env_;
};

TEST_F(NatType, ReportedPortsDecideTheType) {
  struct Case {
    const char* what;
    std::optional<int32_t> first, second;
    int unanswered_key_exchanges;
    std::string want;
    int32_t type;
    const char* logged;
  } cases[] = {
      {"the same port twice", {}, {}, 0, "true", 1, "Tested nat type: ASYMMETRIC in "},
      {"two ports", 1000, 2000, 0, "true", 2, "Tested nat type: SYMMETRIC in "},
      {"a key exchange first is skipped", {}, {}, 1, "true", 1, "Tested nat type: ASYMMETRIC in "},
      {"two key exchanges are no answer", {}, {}, 2, "false", 0, ""},
      {"a port of 0", 0, 0, 0, "false", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config2 cfg = Config2::get();
    cfg.nat_type = 0;
    ASSERT_TRUE(Config2::set(cfg).ok());
    qx_test::RendezvousBehaviour b;
    b.nat_port = c.first;
    b.nat_port_second = c.second;
    b.unanswered_key_exchanges = c.unanswered_key_exchanges;
    behave(b);
    log::Capture capture;
    const size_t before = server_.peer_ports().size();
    EXPECT_EQ(probe(), c.want);
    EXPECT_EQ(Config::get_nat_type(), c.type);
    EXPECT_EQ(capture.find(*c.logged ? c.logged : "Tested nat type", log::Level::Info).size(), *c.logged ? 1u : 0u);
    const auto ports = server_.peer_ports();
    if (c.want == "true") {
      // Two connections from one local port; the second to the port below.
      ASSERT_EQ(ports.size(), before + 2);
      EXPECT_EQ(ports[before], ports[before + 1]);
    }
  }
  // The local address is stored, and a stored serial below 4 goes out as 3.
  EXPECT_EQ(Config::get_option("local-ip-addr"), "127.0.0.1");
  const auto received = server_.received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().nat_test_request().serial, 3);
}

TEST_F(NatType, TheThreadSkipsRetriesAndStops) {
  // Through a proxy, or with "allow-websocket" exactly "Y": SYMMETRIC, no traffic.
  int refreshed = 0;
  set_nat_settings_refresher([&] { ++refreshed; });
  for (const char* ws : {"Y"}) {
    ASSERT_TRUE(Config::set_option("allow-websocket", ws).ok());
    nat_type_test_thread();
    EXPECT_EQ(Config::get_nat_type(), 2);
    EXPECT_EQ(server_.connections(), 0);
  }
  EXPECT_EQ(refreshed, 1);  // the settings are refreshed before the skip check
  ASSERT_TRUE(Config::set_option("allow-websocket", "y").ok());  // not "Y": the test runs
  Config2 cfg = Config2::get();
  cfg.nat_type = 0;
  ASSERT_TRUE(Config2::set(cfg).ok());
  // Unusable answers: the waits grow 1, 3, 7 ... 255, then 300; then a usable one.
  qx_test::RendezvousBehaviour zero;
  zero.nat_port = 0;
  zero.nat_port_second = 0;
  behave(zero);
  on_sleep_ = [&] {
    if (sleeps_.size() == 10) behave({});
  };
  nat_type_test_thread();
  EXPECT_EQ(sleeps_, (std::vector<uint64_t>{1, 3, 7, 15, 31, 63, 127, 255, 300, 300}));
  EXPECT_EQ(Config::get_nat_type(), 1);
  // A known type and a failing attempt: one attempt only.
  sleeps_.clear();
  behave(zero);
  nat_type_test_thread();
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(NatType, ErrorsAreLoggedAndOneTestRunsAtATime) {
  // Nothing listens: the error is logged, then the wait.
  const qx_test::ClosedPort closed;
  ASSERT_TRUE(Config::set_option("custom-rendezvous-server", fmt::format("127.0.0.1:{}", closed.port())).ok());
  log::Capture capture;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  on_sleep_ = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    (void)Config::set_nat_type(1);  // the loop ends after the next failure
  };
  std::thread first(nat_type_test_thread);
  while (!slept_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A second test while the first waits: it ends at once.
  int refreshed = 0;
  set_nat_settings_refresher([&] { ++refreshed; });
  nat_type_test_thread();
  EXPECT_EQ(refreshed, 0);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  // Before the wait, and once more after it (a type is known then, so it ends).
  EXPECT_EQ(capture.find(fmt::format("test nat: Failed to connect to 127.0.0.1:{}", closed.port()), log::Level::Error).size(),
            2u);
}

TEST_F(NatType, TheRetestHookAndTheDurationText) {
  int started = 0;
  nat_env_->change([&](NatTypeEnv& e) { e.start_test = [&] { ++started; }; });
  retest_nat_on_udp_change(true);  // still usable: nothing
  EXPECT_EQ(started, 0);
  retest_nat_on_udp_change(false);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(duration_text(std::chrono::microseconds(2'503'000)), "2.503s");
  EXPECT_EQ(duration_text(std::chrono::microseconds(850'200)), "850.2ms");
}

}  // namespace
}  // namespace libquendrix::common
