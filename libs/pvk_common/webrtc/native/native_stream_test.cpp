// The WebRTC transport end to end on our own stack over loopback: two streams of
// one process set up through the transport's own set-up, the offerer given the
// answer and each side the other's candidates by the loopback helper (the
// signalling), then frames through Stream both ways, session keys, a forged
// fingerprint, closes and the session cache.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/pvk_common/log/detached.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/stream.h"
#include "libs/pvk_common/webrtc/carrier.h"
#include "libs/pvk_common/webrtc/endpoint.h"
#include "libs/pvk_common/webrtc/native/native_stack.h"
#include "libs/pvk_common/webrtc/native/test_loopback.h"
#include "libs/pvk_common/webrtc/webrtc_stream.h"
#include "tests/support/support.h"

namespace pvk_common::webrtc {
namespace {

namespace asio = boost::asio;
using bytes_codec::Bytes;

const uint64_t kLimitMs = qx_test::scaled_ms(15000);

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(i * 31 + seed);
  return out;
}

class NativeStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    Status used = loop_.use_native_stack();
    ASSERT_TRUE(used.ok()) << used.error().message();
  }
  void TearDown() override { loop_.stop(); }

  // Runs `body` on the test's runtime and waits for it.
  template <class T>
  T run(asio::awaitable<T> body) {
    auto r = loop_.run(std::move(body), kLimitMs);
    if (!r) {
      ADD_FAILURE() << "the test body ran past its deadline";
      return T{};
    }
    return std::move(*r);
  }

  asio::awaitable<std::optional<WebRtcStream>> open(std::string endpoint) {
    auto opening = loop_.open(std::move(endpoint), kLimitMs);
    auto r = co_await std::move(opening);
    if (!r) {
      ADD_FAILURE() << "open: " << r.error().message();
      co_return std::nullopt;
    }
    co_return std::move(*r);
  }

  // The answer reaches the offerer and the candidates cross, as signalling
  // would carry them.
  asio::awaitable<bool> signal(const WebRtcStream& offerer, const WebRtcStream& answerer) {
    auto signalling = loop_.signal(offerer, answerer);
    Status signalled = co_await std::move(signalling);
    if (!signalled) {
      ADD_FAILURE() << signalled.error().message();
      co_return false;
    }
    co_return true;
  }

  // An offerer and an answerer, connected, each behind a Stream.
  struct Pair {
    std::optional<WebRtcStream> a, b;
    std::optional<stream::Stream> sa, sb;
  };
  asio::awaitable<Pair> connect() {
    auto connecting = loop_.connect(kLimitMs);
    Result<test_loopback::Pair> connected = co_await std::move(connecting);
    Pair p;
    if (!connected) {
      ADD_FAILURE() << "connect: " << connected.error().message();
      co_return p;
    }
    p.a = connected->a;
    p.b = connected->b;
    p.sa.emplace(std::make_unique<WebRtcStreamCarrier>(*p.a));
    p.sb.emplace(std::make_unique<WebRtcStreamCarrier>(*p.b));
    co_return p;
  }

  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
  test_loopback::Loopback loop_{[](const std::string& failure) { ADD_FAILURE() << failure; }};
};

TEST_F(NativeStreams, FramesTravelWholeBothWaysThroughStream) {
  const bool ok = run([this]() -> asio::awaitable<bool> {
    Pair p = co_await connect();
    if (!p.sa || !p.sb) co_return false;
    for (size_t size : {size_t(0), size_t(60001), size_t(120000), size_t(5) << 20, size_t(5)}) {
      for (int dir = 0; dir < 2; ++dir) {
        stream::Stream& from = dir == 0 ? *p.sa : *p.sb;
        stream::Stream& to = dir == 0 ? *p.sb : *p.sa;
        const auto frame = pattern(size, uint8_t(size + dir));
        auto sending = from.webrtc()->send(frame);
        Status sent = co_await std::move(sending);
        EXPECT_TRUE(sent.ok()) << size << ": " << (sent ? "" : sent.error().message());
        auto receiving = to.next();
        auto got = co_await std::move(receiving);
        if (!got || !*got) {
          ADD_FAILURE() << size << " bytes: " << (got ? "end of stream" : got.error().message());
          co_return false;
        }
        EXPECT_EQ((*got)->to_vector(), frame) << size << " bytes, direction " << dir;
      }
    }
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

TEST_F(NativeStreams, TwoOffersOfOneProcessHaveTheirOwnSessionKeys) {
  const bool ok = run([this]() -> asio::awaitable<bool> {
    auto first = co_await open("webrtc://");
    auto second = co_await open("webrtc://");
    if (!first || !second) co_return false;
    EXPECT_NE(first->session_key, second->session_key);
    for (const auto* s : {&*first, &*second}) {
      auto json = decode_endpoint(*s->local_endpoint);
      auto key = json ? session_key_from_sdp(read_session_description(*json)->sdp) : Result<std::string>(json.error());
      EXPECT_TRUE(key.ok() && *key == s->session_key);
      spawn_close(s->peer_connection);
    }
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

TEST_F(NativeStreams, AForgedOfferFingerprintEndsInFailed) {
  const bool ok = run([this]() -> asio::awaitable<bool> {
    auto a = co_await open("webrtc://");
    if (!a) co_return false;
    // The offer as an attacker in the signalling path would pass it on: same
    // offer, another certificate's fingerprint.
    auto json = decode_endpoint(*a->local_endpoint);
    auto offer = read_session_description(*json);
    const size_t at = offer->sdp.find("a=fingerprint:sha-256 ");
    if (at == std::string::npos) co_return false;
    const size_t digit = at + std::string("a=fingerprint:sha-256 ").size();
    offer->sdp[digit] = offer->sdp[digit] == 'A' ? 'B' : 'A';
    auto forged = encode_endpoint(*offer, false);
    auto b = co_await open(*forged);
    if (!b) co_return false;
    const bool signalled = co_await signal(*a, *b);
    if (!signalled) co_return false;
    Status opened = co_await b->wait_open();
    EXPECT_FALSE(opened.ok());
    if (!opened) {
      EXPECT_EQ(opened.error().message(), "WebRTC connection closed: failed");
    }
    spawn_close(a->peer_connection);
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

TEST_F(NativeStreams, ReleasingOneSideEndsTheOthersRead) {
  const bool ok = run([this]() -> asio::awaitable<bool> {
    Pair p = co_await connect();
    if (!p.sa || !p.sb) co_return false;
    // The other side's read is waiting when the release comes. (A read begun
    // only after the other side has seen the close fails with the closed
    // connection's state instead.)
    using Got = decltype(p.sb->next())::value_type;
    auto reader = std::make_shared<stream::Stream>(std::move(*p.sb));
    auto got = std::make_shared<std::optional<Got>>();
    auto done = make_watch<bool>(false);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](std::shared_ptr<stream::Stream> s, std::shared_ptr<std::optional<Got>> got,
           WatchSender<bool> done) -> asio::awaitable<void> {
          auto receiving = s->next();
          got->emplace(co_await std::move(receiving));
          done.send(true);
        }(reader, got, std::move(done.first)),
        pvk_common::log::Detached{});
    auto yielding = asio::post(ex, asio::use_awaitable);  // the read starts and waits
    co_await std::move(yielding);
    p.sa.reset();  // releasing the Stream closes its peer connection
    p.a.reset();
    while (!done.second.borrow_and_update()) {
      auto changing = done.second.changed();
      Status changed = co_await std::move(changing);
      if (!changed) break;
    }
    EXPECT_TRUE(*got && (*got)->ok() && !***got)
        << (!*got ? "no result" : (*got)->ok() ? "a message" : (*got)->error().message());
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

TEST_F(NativeStreams, ASecondAnswerToTheSameOfferReusesTheLiveSession) {
  log::Capture capture;
  const bool ok = run([this]() -> asio::awaitable<bool> {
    Pair p = co_await connect();
    if (!p.sa || !p.sb) co_return false;
    auto again = co_await open(*p.a->local_endpoint);
    if (!again) co_return false;
    EXPECT_EQ(again->peer_connection, p.b->peer_connection);
    // The reused session carries messages on the same channel.
    const std::vector<uint8_t> ping = {'p', 'i', 'n', 'g'};
    auto sending = p.sa->webrtc()->send(ping);
    Status sent = co_await std::move(sending);
    EXPECT_TRUE(sent.ok());
    auto receiving = again->next();
    auto got = co_await std::move(receiving);
    EXPECT_TRUE(got.ok() && *got && (*got)->to_vector() == ping);
    co_return true;
  }());
  EXPECT_TRUE(ok);
  EXPECT_EQ(capture.find("Start webrtc with cached peer", log::Level::Debug).size(), 1u);
}

// A body stopped at its deadline, wherever that falls in a session's life
// (opening, signalling, connecting, waiting for an answer that never comes),
// leaves nothing behind: the teardown ends every open and connection it began,
// and no callback of the stack still runs afterwards.
TEST_F(NativeStreams, ABodyStoppedAtItsDeadlineLeavesNothingRunning) {
  // Not scaled: each limit only picks where the body is cut.
  for (uint64_t limit_ms : {0, 1, 2, 5, 10, 20, 50, 100, 200, 400, 800, 1600}) {
    SCOPED_TRACE(limit_ms);
    auto ended = loop_.run(
        [this]() -> asio::awaitable<bool> {
          Pair p = co_await connect();
          auto unanswered = co_await open("webrtc://");
          if (unanswered) {
            Status waited = co_await unanswered->wait_open();
            (void)waited;
          }
          co_return true;
        }(),
        limit_ms);
    EXPECT_FALSE(ended) << "the body ended before its deadline";
  }
  loop_.stop();
  EXPECT_TRUE(native::wait_until_released(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace pvk_common::webrtc
