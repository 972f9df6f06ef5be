/*
 * Exercises the network settings through Config's public calls against a temporary HOME, checking
 * results both in the cached record and in the file on disk. The layers, the cached Config2 and
 * the latency table are process-wide, so the fixture resets them before each of its tests. Within
 * a test the steps build on each other: a value set early stays in force until a later step
 * outranks, replaces or clears it.
 */
#include <gtest/gtest.h>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/deployment.h"
#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/log/log.h"
#include "tests/support/support.h"

namespace pvk_common::config {
namespace {

const std::string kDefault(kDefaultRendezvousHost);

// A temporary HOME, empty layers and a default settings record.
class NetworkSettingsTest : public ::testing::Test {
 protected:
  // The fixture's members are built before SetUp, so HOME already points at the temporary
  // directory when the record is stored.
  void SetUp() override {
    reset_layers();
    ASSERT_TRUE(Config2::set(Config2{}).ok());
    Config::clear_latencies();
  }
  void TearDown() override { reset_layers(); }
  static void reset_layers() {
    override_settings().replace({});
    default_settings().replace({});
    builtin_settings().replace({});
  }
  // Edits a copy of the whole record so the other fields survive. A failed ASSERT here returns
  // only from this helper, not from the calling test.
  static void set_serial(int32_t serial) {
    Config2 c = Config2::get();
    c.serial = serial;
    ASSERT_TRUE(Config2::set(c).ok());
  }
  // Parses the file itself, so a test can tell a stored value from one that is only cached. It
  // returns a value, hence EXPECT, as ASSERT needs a void function.
  static Config2 on_disk() {
    auto r = Config2::from_toml(qx_test::read_file(Config::file_path("2")));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : Config2{};
  }

  // Declared before env_, whose initializer uses the path; the guard is then also destroyed before
  // the directory.
  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
};

TEST_F(NetworkSettingsTest, ServerListAndChosenServer) {
  EXPECT_EQ(Config::get_rendezvous_servers(), std::vector<std::string>{kDefault});
  EXPECT_EQ(Config::get_rendezvous_server(), kDefault + ":21116");

  // The option list counts only above serial 3, and only pieces with a dot.
  ASSERT_TRUE(Config::set_option("rendezvous-servers", "a.example.com,b.example.org,nodot").ok());
  set_serial(3);
  EXPECT_EQ(Config::get_rendezvous_servers(), std::vector<std::string>{kDefault});
  set_serial(4);
  EXPECT_EQ(Config::get_rendezvous_servers(), (std::vector<std::string>{"a.example.com", "b.example.org"}));
  // With no server chosen by latency yet, the first entry of the list is used and gets the default
  // port.
  EXPECT_EQ(Config::get_rendezvous_server(), "a.example.com:21116");

  // A server chosen by the latency table beats the list...
  ASSERT_TRUE(Config::update_latency("fast.example.net:21116", 10).ok());
  EXPECT_EQ(Config::get_rendezvous_server(), "fast.example.net:21116");
  // ...and loses to the custom server, which keeps its own port or gets 21116.
  ASSERT_TRUE(Config::set_option("custom-rendezvous-server", "my.host:1234").ok());
  EXPECT_EQ(Config::get_rendezvous_servers(), std::vector<std::string>{"my.host:1234"});
  EXPECT_EQ(Config::get_rendezvous_server(), "my.host:1234");
  ASSERT_TRUE(Config::set_option("custom-rendezvous-server", "my.host").ok());
  EXPECT_EQ(Config::get_rendezvous_servers(), std::vector<std::string>{"my.host"});
  EXPECT_EQ(Config::get_rendezvous_server(), "my.host:21116");
  ASSERT_TRUE(Config::set_option("custom-rendezvous-server", "[::1]").ok());
  EXPECT_EQ(Config::get_rendezvous_server(), "[::1]");  // contains ":" already
  ASSERT_TRUE(Config::set_options({}).ok());
}

TEST_F(NetworkSettingsTest, LatencyTableSwitchesOnlyToFasterPositive) {
  log::Capture cap;
  ASSERT_TRUE(Config::update_latency("one.example:1", 120).ok());
  EXPECT_EQ(on_disk().rendezvous_server, "one.example:1");
  ASSERT_TRUE(Config::update_latency("two.example:1", 80).ok());
  EXPECT_EQ(on_disk().rendezvous_server, "two.example:1");
  // One line is logged per switch: first to the server with 120, then to the one with 80.
  EXPECT_EQ(cap.find("Update rendezvous_server in config to").size(), 2u);
  ASSERT_TRUE(Config::update_latency("two.example:1", 80).ok());
  ASSERT_TRUE(Config::update_latency("three.example:1", -1).ok());
  ASSERT_TRUE(Config::update_latency("four.example:1", 0).ok());
  // The repeated 80 names the server already stored, and -1 and 0 are not positive, so none of the
  // three calls switches.
  EXPECT_EQ(cap.find("Update rendezvous_server in config to").size(), 2u);
  EXPECT_EQ(Config2::get().rendezvous_server, "two.example:1");
  Config::clear_latencies();
  ASSERT_TRUE(Config::update_latency("five.example:1", 300).ok());
  // 300 wins although 80 was faster: the record keeps only the server's name, so after clearing
  // there is no older latency to compare with.
  EXPECT_EQ(Config2::get().rendezvous_server, "five.example:1");
}

TEST_F(NetworkSettingsTest, SerialAndNatType) {
  for (int32_t s : {0, 1, 2, -5, 3}) {
    set_serial(s);
    EXPECT_EQ(Config::get_serial(), 3) << s;
  }
  set_serial(7);
  EXPECT_EQ(Config::get_serial(), 7);
  ASSERT_TRUE(Config::set_nat_type(2).ok());
  EXPECT_EQ(Config::get_nat_type(), 2);
  EXPECT_EQ(on_disk().nat_type, 2);
}

TEST_F(NetworkSettingsTest, ProxyLayersAndStoreRules) {
  const Socks5Server mine{"socks5://10.0.0.1:1080", "me", "secret"};
  EXPECT_FALSE(Config::get_socks());
  ASSERT_TRUE(Config::set_socks(mine).ok());
  EXPECT_EQ(Config::get_socks(), mine);
  ASSERT_TRUE(on_disk().socks);
  EXPECT_NE(on_disk().socks->password, "secret") << "the proxy password is never stored in clear";
  ASSERT_TRUE(Config::set_socks(std::nullopt).ok());
  EXPECT_FALSE(on_disk().socks);

  // Default settings: used when nothing is stored; a proxy equal to them is not stored,
  // unless the defaults lack one of the three keys.
  default_settings().replace({{"proxy-url", "http://d:1"}, {"proxy-username", "du"}, {"proxy-password", "dp"}});
  EXPECT_EQ(Config::get_socks(), (Socks5Server{"http://d:1", "du", "dp"}));
  ASSERT_TRUE(Config::set_socks(Socks5Server{"http://d:1", "du", "dp"}).ok());
  // Nothing was stored before this call and all three fields match the defaults, so the record is
  // left alone.
  EXPECT_FALSE(Config2::get().socks);
  default_settings().replace({{"proxy-url", "http://d:1"}});
  ASSERT_TRUE(Config::set_socks(Socks5Server{"http://d:1", "", ""}).ok());
  // The defaults have no "proxy-username" key, and a missing key does not equal an empty user
  // name, so this proxy is stored.
  EXPECT_TRUE(Config2::get().socks);

  // An override fixes the proxy: get always returns it, set changes nothing.
  override_settings().replace({{"proxy-url", "http://o:2"}, {"proxy-username", "ou"}});
  EXPECT_EQ(Config::get_socks(), (Socks5Server{"http://o:2", "ou", ""}));
  // Both calls below return ok although they do nothing, so comparing the whole record is what
  // shows it.
  const Config2 before = Config2::get();
  ASSERT_TRUE(Config::set_socks(mine).ok());
  ASSERT_TRUE(Config::set_socks(std::nullopt).ok());
  EXPECT_EQ(Config2::get(), before);
}

TEST_F(NetworkSettingsTest, UnlockPinGate) {
  ASSERT_TRUE(Config::set_unlock_pin("1234").ok());
  EXPECT_EQ(Config::get_unlock_pin(), "1234");
  builtin_settings().replace({{"disable-unlock-pin", "Y"}});
  EXPECT_EQ(Config::get_unlock_pin(), "");
  // Reported as ok, yet "9999" is dropped: once the setting is lifted, the earlier "1234" is back.
  ASSERT_TRUE(Config::set_unlock_pin("9999").ok());
  builtin_settings().replace({});
  EXPECT_EQ(Config::get_unlock_pin(), "1234");
}

TEST(SocksFromSettings, NeedsProxyUrl) {
  EXPECT_FALSE(socks_from_settings({{"proxy-username", "u"}}));
  // The absent user name becomes empty instead of making the lookup fail.
  EXPECT_EQ(socks_from_settings({{"proxy-url", "x"}, {"proxy-password", "p"}}), (Socks5Server{"x", "", "p"}));
}

}  // namespace
}  // namespace pvk_common::config
