// Stream over each carrier: key installation by version, sealing, time-outs,
// and the socket client's choice of carrier.
#include "libs/pvk_common/stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <unistd.h>

#include <functional>

#include "libs/pvk_common/socket_client_tcp.h"
#include "libs/sys/testing/fakes.h"
#include "tests/support/daemons.h"
#include "libs/pvk_common/log/detached.h"

namespace pvk_common::stream {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Blocks until `body` ends, so the lambdas passed in may capture a test's locals by reference. The
// io_context is left stopped and would need a restart before running again, which is why each call
// is given one that has not run yet.
void run(asio::io_context& io, const std::function<asio::awaitable<void>()>& body) {
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        // Ends the loop even while another coroutine still waits, as framed_echo does for its next
        // frame in KeysOverTcp.
        io.stop();
      },
      pvk_common::log::Detached{});
  io.run();
}

protos::RendezvousMessage message(int32_t serial) {
  protos::RendezvousMessage m;
  m.mut_nat_test_request().serial = serial;
  return m;
}

std::string encoded(int32_t serial) {
  auto bytes = message(serial).write_to_bytes();
  return std::string(bytes->begin(), bytes->end());
}

// A frame as text, "<end>" or "error: ...".
asio::awaitable<std::string> next_text(Stream& s, uint64_t ms = 3000) {
  // A time-out and a closed peer both arrive as an empty frame, so "<end>" stands for either.
  auto frame = co_await s.next_timeout(ms);
  if (!frame) co_return "error: " + frame.error().message();
  if (!*frame) co_return "<end>";
  co_return std::string((*frame)->view());
}

// Only the version varies. The other fields are fixed so that the key derived separately in
// key_steps from transcript(1) equals the one set_key derives from the same secret.
pvk_common::tcp::KeyExchangeTranscript transcript(uint32_t version) {
  return {std::vector<uint8_t>(32, 1), std::vector<uint8_t>(32, 2), 1, version};
}

pvk_common::tcp::Key key_of(uint8_t b) {
  pvk_common::tcp::Key k{};
  k.fill(b);
  return k;
}

std::string text(const Status& st) { return st ? "ok" : st.error().message(); }

// Meaningful only for keys that were filled with a non-zero byte, as with 9 and 3 here.
bool wiped(const pvk_common::tcp::Key& k) {
  for (uint8_t b : k)
    if (b) return false;
  return true;
}

// A framed echo peer: every frame sent back as it came.
asio::awaitable<void> framed_echo(tcp::acceptor& acceptor) {
  auto [ec, peer] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // Read before the socket is moved into the duplex, after which `peer` can no longer be asked.
  const auto here = pvk_common::tcp::from_endpoint(peer.local_endpoint());
  pvk_common::tcp::FramedStream framed(std::make_unique<pvk_common::tcp::DuplexOf<tcp::socket>>(std::move(peer)), here);
  // This end never installs keys, so a sealed frame goes back with the bytes it arrived with and
  // key_steps receives its own ciphertext.
  while (true) {
    auto frame = co_await framed.next();
    if (!frame || !*frame) co_return;
    if (!co_await framed.send_bytes((*frame)->span())) co_return;
  }
}

// The key steps every sealing carrier must pass; observations in order.
asio::awaitable<std::vector<std::string>> key_steps(Stream& s) {
  std::vector<std::string> seen;
  // Version 2: refused, the secret wiped, nothing installed.
  auto secret = key_of(9);
  seen.push_back(text(s.set_key(secret, true, transcript(2))));
  seen.push_back(wiped(secret) ? "wiped" : "kept");
  (void)co_await s.send(message(1));
  // Equal text means that neither the send nor the receive changed the frame, so the refused call
  // left no keys behind.
  seen.push_back(co_await next_text(s) == encoded(1) ? "plain" : "sealed");
  // Version 1: per-direction keys. A later refused version keeps them.
  secret = key_of(5);
  const auto c2s = pvk_common::tcp::derive_direction_key(key_of(5), pvk_common::tcp::kClientToServer, transcript(1));
  // With `true` this end seals with the client-to-server key, as the later steps prove. The echoes
  // must not be read yet: they carry that same key, while the receiving side now expects the other
  // direction's.
  seen.push_back(text(s.set_key(secret, true, transcript(1))));
  (void)co_await s.send(message(2));
  auto again = key_of(6);
  // Had this refusal disturbed the installed keys or the send counter, message 3 would not open in
  // the steps below.
  seen.push_back(text(s.set_key(again, true, transcript(7))));
  (void)co_await s.send(message(3));
  // The echoes were sealed with the client-to-server key at counters 0 and 1:
  // that key alone, counters from 0, opens them.
  auto single = *c2s;
  // Version 0 takes the given key as it is, for receiving too, so the stream can now read its own
  // ciphertext.
  seen.push_back(text(s.set_key(single, true, transcript(0))));
  // Message 2 has to be read before message 3, because the receive counter moves on with each
  // sealed frame.
  seen.push_back(co_await next_text(s) == encoded(2) ? "opened 2" : "not opened");
  seen.push_back(co_await next_text(s) == encoded(3) ? "opened 3" : "not opened");
  // A silent peer: the end-of-stream result after the time-out.
  seen.push_back(co_await next_text(s, 150));
  co_return seen;
}

// One entry for each push_back in key_steps, in the same order, so a new step there needs its text
// here.
const std::vector<std::string> kSealingSteps = {"unsupported key exchange version 2",
                                                "wiped",
                                                "plain",
                                                "ok",
                                                "unsupported key exchange version 7",
                                                "ok",
                                                "opened 2",
                                                "opened 3",
                                                "<end>"};

class StreamTest : public ::testing::Test {
 protected:
  // Clears the proxy and the WebSocket option, since either could change the route of a connection
  // that a test expects to be direct TCP.
  void SetUp() override {
    ASSERT_TRUE(config::Config::set_socks(std::nullopt).ok());
    ASSERT_TRUE(config::Config::set_option("allow-websocket", "").ok());
  }
  qx_test::TempDir home_;
  // Must stay below home_: its initialiser uses the directory's path, and destruction in reverse
  // order ends the guard before the directory object goes.
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
};

TEST_F(StreamTest, KeysOverTcp) {
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor listens from construction, so a
  // connection succeeds even if it starts before framed_echo reaches its accept.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io, framed_echo(acceptor), pvk_common::log::Detached{});
  std::vector<std::string> seen;
  run(io, [&]() -> asio::awaitable<void> {
    auto s = co_await socket_client::connect_tcp(fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port()), qx_test::scaled_ms(3000));
    // Leaves `seen` empty, which the comparison after the run reports as a failure.
    if (!s) co_return;
    EXPECT_EQ(s->carrier(), Stream::Carrier::Tcp);
    seen = co_await key_steps(*s);
  });
  EXPECT_EQ(seen, kSealingSteps);
}

TEST_F(StreamTest, KeysOverWebSocketSealAsOverTcp) {
  qx_test::WsServer server;
  ASSERT_TRUE(server.ready());
  std::vector<std::string> seen;
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto ws = co_await websocket::WsStream::connect(fmt::format("ws://127.0.0.1:{}/", server.port()), std::nullopt,
                                                    3000);
    if (!ws) co_return;
    Stream s(std::move(*ws));
    seen = co_await key_steps(s);
  });
  // The list is shared with KeysOverTcp, so both carriers have to refuse, wipe, seal and time out
  // alike.
  EXPECT_EQ(seen, kSealingSteps);
}

// A WebRTC carrier that records what it is handed and never receives.
struct FakeRtc : WebRtcCarrier {
  std::vector<std::string> sent;
  bool key_exchanged = false;
  asio::awaitable<Status> send(std::span<const uint8_t> frame) override {
    sent.emplace_back(frame.begin(), frame.end());
    co_return ok();
  }
  asio::awaitable<Result<std::optional<Bytes>>> next() override {
    // An hour is far longer than the 100 ms the test allows, so the "<end>" it sees comes from the
    // stream's time-out and not from the empty result below.
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
    co_return std::optional<Bytes>();
  }
  void set_key_exchanged() override { key_exchanged = true; }
};

TEST_F(StreamTest, KeysOverWebRtc) {
  auto owned = std::make_unique<FakeRtc>();
  // Taken before the move. It stays valid because the object then belongs to `s`, which lives
  // until the test ends.
  FakeRtc& rtc = *owned;
  Stream s(std::move(owned));
  struct Case {
    uint32_t version;
    std::string want;
  } cases[] = {{1, "key exchange version 1 does not apply to WebRTC"},
               {2, "unsupported key exchange version 2"},
               {0, "ok"}};
  // The secret has to be wiped in each case, whether the version was refused or accepted.
  for (const auto& c : cases) {
    auto secret = key_of(3);
    EXPECT_EQ(text(s.set_key(secret, true, transcript(c.version))), c.want);
    EXPECT_TRUE(wiped(secret));
  }
  EXPECT_TRUE(rtc.key_exchanged);
  asio::io_context io;
  std::string last;
  run(io, [&]() -> asio::awaitable<void> {
    (void)co_await s.send(message(4));
    last = co_await next_text(s, 100);
  });
  EXPECT_EQ(rtc.sent, std::vector<std::string>{encoded(4)});  // never sealed
  EXPECT_EQ(last, "<end>");
}

TEST_F(StreamTest, TheSocketClientPicksTheCarrierByTheTarget) {
  qx_test::WsServer server;
  ASSERT_TRUE(server.ready());
  asio::io_context io;
  // Nothing accepts on this listener. The system completes the handshake from the backlog, which
  // is all the "tcp" case needs.
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t tcp_port = listener.local_endpoint().port();
  std::vector<std::string> opened;
  struct Case {
    const char* allow;
    std::string target;
    std::string want;  // carrier name, or the start of the error
  } cases[] = {
      {"", "webrtc://endpoint", "webrtc"},
      {"Y", "webrtc://endpoint", "webrtc"},
      {"", fmt::format("127.0.0.1:{}", tcp_port), "tcp"},
      // Rewritten to ws://127.0.0.1:<server port>, two above the target's port.
      {"Y", fmt::format("127.0.0.1:{}", server.port() - 2), "websocket"},
      // Left unchanged by the rewrite: TCP, which refuses them.
      {"Y", "localhost", "TCP: Target parse error: invalid address format"},
      {"Y", "::1", "TCP: "},
  };
  // The opener holds a reference to `opened` and stays installed after the loop, so it has to be
  // replaced before that vector goes out of scope.
  set_webrtc_opener([&](std::string endpoint, uint64_t, bool relay_only)
                        -> asio::awaitable<Result<std::unique_ptr<WebRtcCarrier>>> {
    opened.push_back(fmt::format("{} relay_only={}", endpoint, relay_only));
    co_return std::unique_ptr<WebRtcCarrier>(std::make_unique<FakeRtc>());
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(config::Config::set_option("allow-websocket", c.allow).ok());
    std::string got;
    asio::io_context run_io;
    run(run_io, [&]() -> asio::awaitable<void> {
      auto s = co_await socket_client::connect_tcp(c.target, 2000);
      if (!s) {
        // The prefix is added here, to any failure, and is not part of the client's message.
        got = "TCP: " + s.error().message();
        co_return;
      }
      // Indexed by the enumerator's value, so the names must follow the order of Stream::Carrier.
      static constexpr const char* kNames[] = {"tcp", "websocket", "webrtc"};
      got = kNames[int(s->carrier())];
    });
    // Only the start is compared: for "::1" the expected text is the five characters "TCP: ",
    // which leaves the wording of the error open.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"webrtc://endpoint relay_only=false", "webrtc://endpoint relay_only=false"}));
  // Without a WebRTC transport installed.
  set_webrtc_opener(nullptr);
  std::string got;
  asio::io_context run_io;
  run(run_io, [&]() -> asio::awaitable<void> {
    auto s = co_await socket_client::connect_tcp("webrtc://endpoint", 2000);
    got = s ? "connected" : s.error().message();
  });
  EXPECT_EQ(got, "WebRTC I/O runtime unavailable");
}

}  // namespace
}  // namespace pvk_common::stream
