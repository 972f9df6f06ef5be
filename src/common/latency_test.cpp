/*
 * Runs whole latency passes against loopback listeners and closed ports, then checks which server
 * the configuration store has kept. The configuration lives under a temporary HOME, and each pass
 * runs to completion on its own io_context, so the results can be read as soon as it returns.
 */
#include "src/common/latency.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "libs/pvk_common/config/config.h"
#include "tests/support/daemons.h"
#include "libs/pvk_common/log/detached.h"

namespace libquendrix::common {
namespace {

namespace asio = boost::asio;
using pvk_common::config::Config;
using pvk_common::config::Config2;

class Latency : public ::testing::Test {
 protected:
  // Clears the custom server, WebSocket and proxy settings, then the stored server, so that a
  // server found after a pass was put there by that pass.
  void SetUp() override {
    ASSERT_TRUE(Config::set_option("custom-rendezvous-server", "").ok());
    ASSERT_TRUE(Config::set_option("allow-websocket", "").ok());
    ASSERT_TRUE(Config::set_socks(std::nullopt).ok());
    Config2 c = Config2::get();
    c.serial = 4;  // a server list applies from serial 4 on
    c.rendezvous_server = "";
    ASSERT_TRUE(Config2::set(c).ok());
  }
  static void servers(const std::string& list) { ASSERT_TRUE(Config::set_option("rendezvous-servers", list).ok()); }
  static void pass() {
    asio::io_context io;
    asio::co_spawn(io, measure_rendezvous_latencies(), pvk_common::log::Detached{});
    io.run();
  }
  // Must stand before env_, whose initializer reads its path.
  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
};

TEST_F(Latency, TheFastestReachableServerIsKept) {
  asio::io_context io;
  // Port 0 lets the system pick a free one. Nothing calls accept: the listen backlog is enough for
  // a connect to succeed.
  asio::ip::tcp::acceptor reachable(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string up = fmt::format("127.0.0.1:{}", reachable.local_endpoint().port());
  const qx_test::ClosedPort closed_2("127.0.0.2"), closed_3("127.0.0.3");
  const std::string down = fmt::format("127.0.0.2:{}", closed_2.port());
  // One server: nothing measured, nothing changed.
  servers(up);
  pass();
  EXPECT_EQ(Config2::get().rendezvous_server, "");
  // Two, one unreachable: the reachable one wins; the table is empty afterwards.
  servers(down + "," + up);
  pass();
  EXPECT_EQ(Config2::get().rendezvous_server, up);
  EXPECT_EQ(Config::max_latency(), 0);
  // All unreachable: unchanged.
  servers(down + ",127.0.0.3:" + std::to_string(closed_3.port()));
  pass();
  EXPECT_EQ(Config2::get().rendezvous_server, up);
}

TEST_F(Latency, AServerWithoutAPortIsProbedOn21116AndRecordedAsListed) {
  // The fixed port on a loopback address of this process's own, so that two
  // runs at once do not meet on it.
  const auto pid = unsigned(::getpid());
  const std::string host = fmt::format("127.{}.{}.{}", 100 + pid / 62500 % 100, pid / 250 % 250 + 1, pid % 250 + 1);
  asio::io_context io;
  boost::system::error_code ec;
  asio::ip::tcp::acceptor listener(io);
  listener.open(asio::ip::tcp::v4(), ec);
  // Must come before bind, so that connections lingering from an earlier run do not block the
  // port.
  listener.set_option(asio::socket_base::reuse_address(true), ec);
  listener.bind(asio::ip::tcp::endpoint(asio::ip::make_address(host), 21116), ec);
  if (ec) GTEST_SKIP() << "port 21116 on " << host << " is taken: " << ec.message();
  listener.listen();
  const qx_test::ClosedPort closed("127.0.0.2");
  servers(host + ",127.0.0.2:" + std::to_string(closed.port()));
  pass();
  // The port used for the connection must not appear in the stored name.
  EXPECT_EQ(Config2::get().rendezvous_server, host);
}

}  // namespace
}  // namespace libquendrix::common
