// The SocksWs query against a stand-in session server on the main channel's
// socket path (under an application name of the test's own).
#include "src/ipc/service/client_queries.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <filesystem>

#include "src/ipc/message/data.h"
#include "tests/support/support.h"

namespace libquendrix::ipc {
namespace {

namespace asio = boost::asio;
namespace pc = pvk_common::config;
using Local = asio::local::stream_protocol;

class SocksWsQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::set_app_name(fmt::format("QxQuery{}", ::getpid()));
    path_ = pc::Config::ipc_path("");
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    ASSERT_TRUE(pc::Config::set_socks(std::nullopt).ok());
    ASSERT_TRUE(pc::Config::set_option("allow-websocket", "").ok());
  }
  void TearDown() override {
    std::filesystem::remove_all(std::filesystem::path(path_).parent_path());
    pc::set_app_name("Quendrix");
  }
  // Serves one connection: answers with `reply`, or stays silent.
  std::string query(std::optional<Data> reply, bool listening = true) {
    asio::io_context io;
    std::optional<Local::acceptor> acceptor;
    if (listening) acceptor.emplace(io, Local::endpoint(path_));
    std::string out;
    if (acceptor) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto s = co_await acceptor->async_accept(asio::use_awaitable);
            Connection conn(io.get_executor(), s.release());
            auto request = co_await conn.next_timeout(2000);
            if (reply && request && *request && std::holds_alternative<Data::SocksWs>((**request).v))
              (void)co_await conn.send(*reply);
            asio::steady_timer hold(io, std::chrono::seconds(2));
            co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
          },
          asio::detached);
    }
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [socks, websocket] = co_await get_socks_ws_async();
          out = fmt::format("{}|{}", socks ? socks->proxy : "none", websocket);
          io.stop();
        },
        asio::detached);
    io.run();
    std::filesystem::remove(path_);
    return out;
  }
  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
  std::string path_;
};

TEST_F(SocksWsQuery, TheSessionServersValuesAreStored) {
  const pc::Socks5Server proxy{"socks5://127.0.0.1:1080", "", ""};
  EXPECT_EQ(query(Data(Data::SocksWs{std::make_pair(std::optional(proxy), std::string("Y"))})),
            "socks5://127.0.0.1:1080|Y");
  EXPECT_EQ(pc::Config::get_socks(), proxy);
  EXPECT_EQ(pc::Config::get_option("allow-websocket"), "Y");
  // An answer without a proxy clears it, and an empty text is stored too.
  EXPECT_EQ(query(Data(Data::SocksWs{std::make_pair(std::optional<pc::Socks5Server>(), std::string())})), "none|");
  EXPECT_FALSE(pc::Config::get_socks());
}

TEST_F(SocksWsQuery, WithoutAnAnswerTheLocalValuesStand) {
  ASSERT_TRUE(pc::Config::set_option("allow-websocket", "Y").ok());
  EXPECT_EQ(query(std::nullopt, false), "none|Y");                    // nobody listens
  EXPECT_EQ(query(std::nullopt), "none|Y");                           // silent for 1000 ms
  EXPECT_EQ(query(Data(Data::Options{})), "none|Y");                  // another variant
  EXPECT_EQ(query(Data(Data::SocksWs{})), "none|Y");                  // no content
}

TEST_F(SocksWsQuery, TheOptionMapIsStoredAndReturnedAsReceived) {
  // A stand-in that answers Options with a map of its own.
  asio::io_context io;
  Local::acceptor acceptor(io, Local::endpoint(path_));
  pc::StringMap sent = {{"a-key", "1"}, {"allow-websocket", ""}};
  pc::StringMap got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await acceptor.async_accept(asio::use_awaitable);
        Connection conn(io.get_executor(), s.release());
        auto request = co_await conn.next_timeout(2000);
        // (Named first: g++ 12 mishandles a temporary inside a co_await expression.)
        const Data reply(Data::Options{sent});
        if (request && *request && std::holds_alternative<Data::Options>((**request).v)) (void)co_await conn.send(reply);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await get_options_async();
        io.stop();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, sent);  // returned unchanged, the empty value included
  EXPECT_EQ(pc::Config::get_option("a-key"), "1");
  std::filesystem::remove(path_);
  // Nobody listens: the local effective map.
  asio::io_context io2;
  asio::co_spawn(
      io2, [&]() -> asio::awaitable<void> { got = co_await get_options_async(); }, asio::detached);
  io2.run();
  EXPECT_EQ(got, pc::Config::get_options());
}

}  // namespace
}  // namespace libquendrix::ipc
