// The congestion-control switch of the transport's set-up on our own stack:
// the option "allow-webrtc-congestion-control" picks, for each association
// made afterwards, the window it starts with, and over a slow, lossy path the
// association without congestion control moves far more than the one with it.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/detached.h"
#include "libs/pvk_common/proxy_connect.h"
#include "libs/pvk_common/webrtc/native/native_stack.h"
#include "libs/pvk_common/webrtc/native/test_loopback.h"
#include "libs/pvk_common/webrtc/webrtc_stream.h"
#include "tests/support/support.h"

namespace pvk_common::webrtc {
namespace {

namespace asio = boost::asio;

const uint64_t kLimitMs = qx_test::scaled_ms(15000);

class CongestionControl : public ::testing::Test {
 protected:
  void SetUp() override {
    Status used = loop_.use_native_stack();
    ASSERT_TRUE(used.ok()) << used.error().message();
  }
  void TearDown() override {
    native::set_lossy_path(0, std::chrono::milliseconds(0));
    loop_.stop();
  }

  // A connected pair set up with the option at `value`.
  std::optional<test_loopback::Pair> connect(const std::string& value) {
    Status set = config::Config::set_option("allow-webrtc-congestion-control", value);
    EXPECT_TRUE(set.ok());
    auto connected = loop_.run(loop_.connect(kLimitMs), kLimitMs);
    if (!connected || !*connected) {
      ADD_FAILURE() << "connect: " << (connected ? connected->error().message() : "past the deadline");
      return std::nullopt;
    }
    return std::move(**connected);
  }

  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
  test_loopback::Loopback loop_{[](const std::string& failure) { ADD_FAILURE() << failure; }};
};

// RFC 4960's initial window is a few packets (min(4 MTU, max(2 MTU, 4380)));
// without congestion control the window is the peer's receive window, which is
// megabytes.
TEST_F(CongestionControl, TheOptionPicksTheWindowANewAssociationStartsWith) {
  struct Case {
    std::string value;
    bool with;
  };
  for (const Case& c : std::vector<Case>{{"Y", true}, {"y", false}, {"", false}, {"N", false}, {"Y", true}}) {
    SCOPED_TRACE("option \"" + c.value + "\"");
    auto pair = connect(c.value);
    ASSERT_TRUE(pair);
    for (const auto* side : {&pair->a, &pair->b}) {
      auto window = native::congestion_window(*side->peer_connection);
      ASSERT_TRUE(window);
      if (c.with) {
        EXPECT_LE(*window, 8u * 1024);
        EXPECT_GE(*window, 2u * 1024);
      } else {
        EXPECT_GE(*window, 1024u * 1024);
      }
    }
    spawn_close(pair->a.peer_connection);
    spawn_close(pair->b.peer_connection);
  }
}

// Sends frames from `from` until the body is stopped.
asio::awaitable<bool> send_forever(WebRtcStream from) {
  const std::vector<uint8_t> frame(60000, 0x5a);
  for (;;) {
    auto sending = from.send(frame);
    Status sent = co_await std::move(sending);
    if (!sent) co_return false;
  }
}

// Counts the bytes `to` receives until the body is stopped.
asio::awaitable<bool> count_forever(WebRtcStream to, std::shared_ptr<uint64_t> received) {
  for (;;) {
    auto receiving = to.next();
    auto got = co_await std::move(receiving);
    if (!got || !*got) co_return false;
    *received += (*got)->size();
  }
}

// The bytes one direction carries in `window_ms` over a path with 20 ms each
// way and 1% of the SCTP packets lost.
uint64_t carried(test_loopback::Loopback& loop, const test_loopback::Pair& pair, uint64_t window_ms) {
  native::set_lossy_path(0.01, std::chrono::milliseconds(20));
  auto received = std::make_shared<uint64_t>(0);
  asio::co_spawn(loop.io(), proxy::within(window_ms, send_forever(pair.a)), pvk_common::log::Detached{});
  loop.run(count_forever(pair.b, received), window_ms);
  native::set_lossy_path(0, std::chrono::milliseconds(0));
  return *received;
}

TEST_F(CongestionControl, WithoutItASlowLossyPathCarriesFarMore) {
  // Not scaled: the two runs share the window, and the ratio is what counts.
  constexpr uint64_t kWindowMs = 4000;
  uint64_t bytes[2] = {0, 0};
  for (int with = 0; with < 2; ++with) {
    auto pair = connect(with ? "Y" : "N");
    ASSERT_TRUE(pair);
    bytes[with] = carried(loop_, *pair, kWindowMs);
    spawn_close(pair->a.peer_connection);
    spawn_close(pair->b.peer_connection);
  }
  std::printf("without congestion control: %.2f MB/s, with it: %.2f MB/s\n", double(bytes[0]) / kWindowMs / 1000,
              double(bytes[1]) / kWindowMs / 1000);
  EXPECT_GT(bytes[1], 0u);
  EXPECT_GE(bytes[0], 5 * bytes[1]);
}

// Without congestion control a loss reaction never lasts: sampled while a slow,
// lossy path carries data, the window is the one the association started with
// nearly every time.
TEST_F(CongestionControl, WithoutItTheWindowIsPutBackAfterEveryLoss) {
  auto pair = connect("N");
  ASSERT_TRUE(pair);
  const auto start = native::congestion_window(*pair->a.peer_connection);
  ASSERT_TRUE(start);
  constexpr uint64_t kWindowMs = 4000;
  native::set_lossy_path(0.01, std::chrono::milliseconds(20));
  auto received = std::make_shared<uint64_t>(0);
  asio::co_spawn(loop_.io(), proxy::within(kWindowMs, send_forever(pair->a)), pvk_common::log::Detached{});
  asio::co_spawn(loop_.io(), proxy::within(kWindowMs, count_forever(pair->b, received)), pvk_common::log::Detached{});
  int samples = 0, full = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWindowMs - 500);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // losses under way
  while (std::chrono::steady_clock::now() < end) {
    auto window = native::congestion_window(*pair->a.peer_connection);
    ASSERT_TRUE(window);
    ++samples;
    if (*window >= *start) ++full;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  native::set_lossy_path(0, std::chrono::milliseconds(0));
  std::printf("window full in %d of %d samples\n", full, samples);
  EXPECT_GT(samples, 50);
  EXPECT_GE(full * 100, samples * 95);
  spawn_close(pair->a.peer_connection);
  spawn_close(pair->b.peer_connection);
}

}  // namespace
}  // namespace pvk_common::webrtc
