// Public IPv6 discovery against coturn on [::1] and an in-test STUN responder;
// the built-in servers and resolver are never contacted.
#include "src/common/public_ipv6.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <thread>

#include "libs/pvk_common/log/log.h"
#include "src/common/stun_client.h"
#include "tests/support/daemons.h"
#include "tests/support/support.h"
#include "libs/pvk_common/log/detached.h"

namespace libquendrix::common {
namespace {

namespace asio = boost::asio;
namespace log = pvk_common::log;
using asio::ip::udp;

// A STUN responder on [::1] with a chosen answer, on a thread of its own. It
// records whether requests carried our SOFTWARE attribute.
class Responder {
 public:
  // Ipv4Mapped answers successfully but with an IPv4 address, Error sends an error response,
  // Silent reads requests and never replies, and OtherSenderFirst sends the Ipv4Mapped answer
  // twice, the first time from a foreign port.
  enum class Mode { Ipv4Mapped, Error, Silent, OtherSenderFirst };
  explicit Responder(Mode mode) : mode_(mode) {
    // The coroutine is queued before the thread starts; otherwise run() could find no work and
    // return at once. The socket is already bound by its member initializer, so port() is valid
    // and requests are queued as soon as the object exists.
    asio::co_spawn(io_, serve(), pvk_common::log::Detached{});
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Responder() {
    // serve() loops for ever, so run() returns only once stopped. The join must come before the
    // members the thread uses are destroyed.
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }
  bool software_seen() const { return software_seen_; }

 private:
  asio::awaitable<void> serve() {
    std::array<uint8_t, 1500> buf;
    while (true) {
      udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const std::string_view request(reinterpret_cast<const char*>(buf.data()), n);
      // The attribute header is type 0x8022 and length 0x0014, so the text has to be 20 bytes
      // long. The explicit length 4 keeps the zero byte in the string. Each request overwrites the
      // flag, and it is set before any reply goes out, so a client that has its answer can rely on
      // it.
      software_seen_ = request.find(std::string("\x80\x22\x00\x14", 4) + std::string(kStunSoftware)) != std::string::npos;
      if (mode_ == Mode::Silent) continue;
      // A STUN header is 20 bytes. Type 0x0101 is a binding success and 0x0111 a binding error;
      // the error reply carries no attributes, so its length stays 0.
      std::string reply(20, '\0');
      reply[0] = 0x01;
      reply[1] = mode_ == Mode::Error ? 0x11 : 0x01;
      // The client matches a reply to its request by the transaction id, so these bytes are echoed
      // unchanged.
      std::copy(buf.begin() + 4, buf.begin() + 20, reply.begin() + 4);  // cookie and transaction id
      if (mode_ != Mode::Error) {
        // MAPPED-ADDRESS 192.0.2.7:4000
        reply += std::string("\x00\x01\x00\x08\x00\x01\x0f\xa0\xc0\x00\x02\x07", 12);
        // The header's length counts what follows it: 4 bytes of attribute header and 8 of value.
        // In the value, 0x0fa0 is port 4000 and c0 00 02 07 is 192.0.2.7.
        reply[3] = 12;
      }
      if (mode_ == Mode::OtherSenderFirst) {
        // The same answer from another socket first: ignored.
        udp::socket other(io_, udp::endpoint(asio::ip::make_address("::1"), 0));
        co_await other.async_send_to(asio::buffer(reply), from, asio::as_tuple(asio::use_awaitable));
      }
      co_await socket_.async_send_to(asio::buffer(reply), from, asio::as_tuple(asio::use_awaitable));
    }
  }
  Mode mode_;
  asio::io_context io_;
  // Port 0 lets the system pick a free one. port_ reads it back, so it must stay declared after
  // socket_, and socket_ after io_.
  udp::socket socket_{io_, udp::endpoint(asio::ip::make_address("::1"), 0)};
  uint16_t port_ = socket_.local_endpoint().port();
  std::atomic<bool> software_seen_{false};
  std::thread thread_;
};

// The clock the gate sees. Tests move it forward instead of waiting a minute; the race's 5000 ms
// timer does not use it and runs in real time.
std::chrono::steady_clock::time_point g_now;

class PublicIpv6 : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_public_ipv6_state();
    g_now = std::chrono::steady_clock::time_point(std::chrono::hours(100));
  }
  // With ::1 as the probe the local step finds a loopback source address and stores nothing, so an
  // address seen in these tests can only come from the STUN race.
  sys::ScopedSource<PublicIpv6Env> env_{public_ipv6_env(), [](PublicIpv6Env& e) {
                                          e.route_probe = "::1";  // the local route: loopback, never public
                                          e.now = [] { return g_now; };
                                        }};
  void servers(std::vector<std::string> list) {
    env_.change([&](PublicIpv6Env& e) { e.stun_servers = std::move(list); });
  }
  static std::vector<std::string> logged(const log::Capture& capture) {
    std::vector<std::string> out;
    // Other parts of the program may log during a run; only the lines of this target are compared.
    for (const auto& l : capture.lines())
      if (l.target == "libquendrix::common") out.push_back(std::string(log::level_name(l.level)) + " " + l.message);
    return out;
  }
  // One run; the time it took.
  static std::chrono::milliseconds run() {
    const auto start = std::chrono::steady_clock::now();
    public_ipv6_thread();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
};

TEST_F(PublicIpv6, FoundThroughCoturn) {
  if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn is not installed (./dev setup installs it)";
  qx_test::TempDir dir;
  qx_test::LoopbackDaemon coturn([&](uint16_t port) {
    return std::vector<std::string>{"/usr/bin/turnserver", "--listening-ip=127.0.0.1", "--listening-ip=::1",
                                    fmt::format("--listening-port={}", port), "--stun-only", "--no-tls", "--no-dtls",
                                    "--no-cli", "-n", "--log-file=stdout",
                                    "--pidfile=" + (dir / "turn.pid").string(),
                                    "--userdb=" + (dir / "turndb").string()};
  });
  ASSERT_TRUE(coturn.ready());
  ASSERT_TRUE(qx_test::stun_answers_udp("::1", coturn.port()));
  // Listed first and never answering, it shows that a silent server does not hold up the one that
  // does answer.
  Responder silent(Responder::Mode::Silent);
  const std::string server = fmt::format("[::1]:{}", coturn.port());
  servers({fmt::format("[::1]:{}", silent.port()), server});
  log::Capture capture;
  run();
  const auto found = public_ipv6_address();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->address().to_string(), "::1");
  // The mapped port is dropped when the address is stored, hence also the ":0" in the log line.
  EXPECT_EQ(found->port(), 0);
  EXPECT_EQ(logged(capture), std::vector<std::string>{fmt::format(
                                 "DEBUG Found public IPv6 address via STUN server {}: [::1]:0", server)});
  // Within 60 s of that run's start: nothing at all.
  g_now += std::chrono::seconds(59);
  log::Capture again;
  EXPECT_LT(run(), qx_test::scaled(std::chrono::milliseconds(2000)));
  EXPECT_TRUE(logged(again).empty());
}

TEST_F(PublicIpv6, FailuresOfTheRace) {
  Responder v4(Responder::Mode::Ipv4Mapped);
  Responder error(Responder::Mode::Error);
  // The first server answers with an IPv4 address; the second resolves to no IPv6 address, so no
  // request is sent to it.
  servers({fmt::format("[::1]:{}", v4.port()), "127.0.0.1:3478"});
  {
    // Every query fails: one error line, the last failure's text.
    log::Capture capture;
    run();
    const auto lines = logged(capture);
    ASSERT_EQ(lines.size(), 1u);
    // The queries run side by side and only the last failure is logged. Which one that is depends
    // on timing, so both texts are accepted.
    EXPECT_TRUE(lines[0] == "ERROR Failed to get public IPv6 address: STUN server returned non-IPv6 address: "
                            "192.0.2.7:4000" ||
                lines[0] == "ERROR Failed to get public IPv6 address: Failed to resolve STUN ipv6 server address: "
                            "127.0.0.1:3478")
        << lines[0];
    EXPECT_TRUE(v4.software_seen());
  }
  // An error response alone.
  g_now += std::chrono::seconds(60);
  servers({fmt::format("[::1]:{}", error.port())});
  {
    log::Capture capture;
    run();
    EXPECT_EQ(logged(capture), std::vector<std::string>{
                                   "ERROR Failed to get public IPv6 address: STUN server answered with an error"});
  }
  // Silence: the warning after 5000 ms.
  g_now += std::chrono::seconds(60);
  Responder silent(Responder::Mode::Silent);
  servers({fmt::format("[::1]:{}", silent.port())});
  log::Capture capture;
  const auto took = run();
  // The bound leaves 100 ms of slack below the 5000 ms timer.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_EQ(logged(capture), std::vector<std::string>{"WARN No STUN server answered for IPv6 within 5000 ms"});
  // None of the three failed runs stored anything, neither from the race nor from the local step.
  EXPECT_FALSE(public_ipv6_address());
}

// Calls stun_binding directly, without the race. An IPv4 mapped address is a valid result at this
// level; it is query_stun_server_ipv6 that turns it down.
TEST(StunClient, IgnoresOtherSendersAndGivesUp) {
  Responder responder(Responder::Mode::OtherSenderFirst);
  Responder silent(Responder::Mode::Silent);
  asio::io_context io;
  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        udp::socket s(io, udp::endpoint(asio::ip::address_v6::any(), 0));
        auto a = co_await stun_binding(s, udp::endpoint(asio::ip::make_address("::1"), responder.port()), 3000);
        got.push_back(a ? a->address().to_string() + ":" + std::to_string(a->port()) : a.error().message());
        // Uses the same socket again, so the second transaction must not take anything left over
        // from the first for its answer.
        auto b = co_await stun_binding(s, udp::endpoint(asio::ip::make_address("::1"), silent.port()), 1500, 500);
        got.push_back(b ? "answered" : b.error().message());
      },
      pvk_common::log::Detached{});
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.7:4000", "STUN transaction timed out"}));
}

// Covers both edges of the range: 1fff:: lies just below it, 3fff:: is still inside and 4000::
// just above. 2001:db8::1 counts as public although it is a documentation address, because only
// the top three bits are tested.
TEST(PublicAddress, TheUnicastRange) {
  struct Case {
    const char* address;
    bool is_public;
  } cases[] = {{"2001:db8::1", true}, {"2a00:1450::1", true},  {"3fff::1", true},  {"::", false},
               {"::1", false},        {"fe80::1", false},      {"fd00::1", false}, {"ff02::1", false},
               {"4000::1", false},    {"1fff::1", false}};
  for (const auto& c : cases) EXPECT_EQ(is_public_ipv6(asio::ip::make_address_v6(c.address)), c.is_public) << c.address;
}

}  // namespace
}  // namespace libquendrix::common
