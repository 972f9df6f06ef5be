// The session handlers on the in-memory stack: connection states, remote
// channels accepted or refused, local candidates, registry removal, and the
// close of peers that nobody claimed.
#include "libs/pvk_common/webrtc/callbacks.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/webrtc/test_webrtc.h"
#include "libs/pvk_common/log/detached.h"

namespace pvk_common::webrtc {
namespace {

namespace asio = boost::asio;
using test::AnswerPeer;
using test::run_coro;
using test::run_until;

std::string text_of(const Status& s) { return s.ok() ? "ok" : s.error().message(); }

// Empties the process's registry (before and after each test).
void clear_registry(asio::io_context& io) {
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto registry = co_await session_registry().lock();
    registry->clear();
  });
}

class WebRtcCallbacks : public ::testing::Test {
 protected:
  void SetUp() override { clear_registry(io); }
  void TearDown() override { clear_registry(io); }
  asio::io_context io;
};

TEST_F(WebRtcCallbacks, DisconnectedThenConnectedLeavesTheSessionUsable) {
  log::Capture capture;
  AnswerPeer peer(io);
  peer.open_channel(io);
  peer.pc->push_state(PeerConnectionState::Disconnected);
  ASSERT_TRUE(run_until(io, [&] { return peer.stream->disconnected->load(); }));
  EXPECT_FALSE(is_reusable(*peer.stream, false));
  peer.pc->push_state(PeerConnectionState::Connected);
  ASSERT_TRUE(run_until(io, [&] { return !peer.stream->disconnected->load(); }));
  EXPECT_EQ(peer.stream->state_rx.borrow().kind, ChannelState::Kind::Open);
  EXPECT_TRUE(is_reusable(*peer.stream, false));
  EXPECT_FALSE(is_reusable(*peer.stream, true));
  EXPECT_EQ(capture.find("WebRTC session peer connection state: ", log::Level::Debug),
            (std::vector<std::string>{"WebRTC session peer connection state: disconnected",
                                      "WebRTC session peer connection state: connected"}));
}

// "failed" closes the stream's state with that reason: waiting readers and
// senders learn it; the channel is closed.
TEST_F(WebRtcCallbacks, FailedStateClosesTheStream) {
  log::Capture capture;
  AnswerPeer peer(io);
  auto local = peer.open_channel(io);
  std::optional<Status> waited;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { waited = co_await peer.stream->wait_open(); }, pvk_common::log::Detached{});
  peer.pc->push_state(PeerConnectionState::Failed);
  ASSERT_TRUE(run_until(io, [&] { return peer.stream->state_rx.borrow().kind == ChannelState::Kind::Closed; }));
  EXPECT_EQ(peer.stream->state_rx.borrow().reason, "failed");
  run_coro(io, [&]() -> asio::awaitable<void> {
    Status opened = co_await peer.stream->wait_open();
    EXPECT_EQ(text_of(opened), "WebRTC connection closed: failed");
    const std::vector<uint8_t> m = {1};
    Status sent = co_await peer.stream->send(m);
    EXPECT_EQ(text_of(sent), "WebRTC connection closed: failed");
  });
  ASSERT_TRUE(run_until(io, [&] { return local->is_closed(); }));
  EXPECT_EQ(capture.find("WebRTC session closing due to failed", log::Level::Debug).size(), 1u);
  EXPECT_EQ(capture.find("WebRTC session stream closed", log::Level::Debug).size(), 1u);
}

// A "closed" removes every registry entry that holds this very connection, one
// log line per key, and lets the candidate queue close.
TEST_F(WebRtcCallbacks, ClosedRemovesEveryKeyOfThePeer) {
  log::Capture capture;
  AnswerPeer a(io);
  AnswerPeer b(io);
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto registry = co_await session_registry().lock();
    registry->insert_or_assign("offer:k1", *a.stream);
    registry->insert_or_assign("answer:k2", *a.stream);
    registry->insert_or_assign("answer:k3", *b.stream);
  });
  a.pc->push_state(PeerConnectionState::Closed);
  ASSERT_TRUE(run_until(io, [&] { return capture.find("WebRTC session removed key: ").size() == 2; }));
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto registry = co_await session_registry().lock();
    EXPECT_EQ(registry->size(), 1u);
    EXPECT_EQ(registry->count("answer:k3"), 1u);
    auto candidates = co_await a.stream->local_candidates->lock();
    auto next = co_await candidates->recv();
    EXPECT_EQ(next, std::nullopt);  // the queue has closed
  });
  auto removed = capture.find("WebRTC session removed key: ", log::Level::Debug);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"WebRTC session removed key: answer:k2",
                                               "WebRTC session removed key: offer:k1"}));
}

// Remote channels that are not ordered and fully reliable are refused and
// closed when they open; the stream waits on for an acceptable one.
TEST_F(WebRtcCallbacks, UnreliableRemoteChannelsAreRefused) {
  log::Capture capture;
  AnswerPeer peer(io);
  std::vector<std::shared_ptr<fake::FakeDataChannel>> refused;
  DataChannelInit unordered;
  unordered.ordered = false;
  DataChannelInit retransmits;
  retransmits.max_retransmits = 0;
  DataChannelInit lifetime;
  lifetime.max_packet_lifetime_ms = 500;
  refused.push_back(peer.pc->open_remote_channel("unordered", unordered));
  refused.push_back(peer.pc->open_remote_channel("retransmits", retransmits));
  refused.push_back(peer.pc->open_remote_channel("lifetime", lifetime));
  ASSERT_TRUE(run_until(io, [&] {
    return std::all_of(refused.begin(), refused.end(), [](auto& ch) { return ch->is_closed(); });
  }));
  EXPECT_EQ(peer.stream->state_rx.borrow().kind, ChannelState::Kind::Connecting);
  // The refusals of one connection share a throttle: the first is logged.
  EXPECT_EQ(capture.find("Rejecting WebRTC data channel", log::Level::Warn),
            (std::vector<std::string>{
                "Rejecting WebRTC data channel \"unordered\": not ordered and fully reliable"}));
  auto local = peer.open_channel(io);
  EXPECT_EQ(peer.stream->state_rx.borrow().kind, ChannelState::Kind::Open);
  EXPECT_EQ(capture.find("Remote data channel \"data\" ready", log::Level::Debug).size(), 1u);
}

// A second acceptable channel is ignored and closed; the first stays in use.
TEST_F(WebRtcCallbacks, SecondChannelIsIgnored) {
  log::Capture capture;
  AnswerPeer peer(io);
  auto first = peer.open_channel(io);
  auto second = peer.pc->open_remote_channel("second", DataChannelInit{});
  ASSERT_TRUE(run_until(io, [&] { return second->is_closed(); }));
  EXPECT_EQ(capture.find("Ignoring extra WebRTC data channel", log::Level::Warn),
            (std::vector<std::string>{"Ignoring extra WebRTC data channel \"second\""}));
  run_coro(io, [&]() -> asio::awaitable<void> {
    const std::vector<uint8_t> m = {'x'};
    Status sent = co_await peer.stream->send(m);
    EXPECT_TRUE(sent.ok());
  });
  EXPECT_EQ(first->written(), (std::vector<std::vector<uint8_t>>{{FRAG_END, 'x'}}));
  EXPECT_FALSE(first->is_closed());
}

// A peer that opens many channels with long labels of any bytes: each is
// refused, and the log gets one short, escaped line per connection and
// interval, however many the peer opens.
TEST_F(WebRtcCallbacks, RefusalsOfAFloodOfChannelsAreThrottledAndEscaped) {
  log::Capture capture;
  AnswerPeer peer(io);
  auto first = peer.open_channel(io);
  std::string label = "x\ny\x1b[31m";
  label.append(60000, 'z');
  std::vector<std::shared_ptr<fake::FakeDataChannel>> extra;
  for (int i = 0; i < 100; ++i) extra.push_back(peer.pc->open_remote_channel(label, DataChannelInit{}));
  ASSERT_TRUE(run_until(io, [&] {
    return std::all_of(extra.begin(), extra.end(), [](auto& ch) { return ch->is_closed(); });
  }));
  const auto lines = capture.find("Ignoring extra WebRTC data channel", log::Level::Warn);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Ignoring extra WebRTC data channel \"x\\ny\\u{1b}[31m" + std::string(56, 'z') +
                          "\"... (60008 bytes)");
  EXPECT_FALSE(first->is_closed());
}

// The shown part of a label is cut at a character's start, never inside one.
TEST(LabelForLog, CutsAtACharactersStart) {
  // The parts joined (one append each: GCC 12 warns wrongly on operator+ here).
  auto cat = [](std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out.append(p);
    return out;
  };
  const std::string a62(62, 'a'), a63(63, 'a'), a64(64, 'a');
  const struct {
    std::string label;
    std::string logged;
  } cases[] = {
      {"", "\"\""},
      {a64, cat({"\"", a64, "\""})},
      {cat({a63, "\u00e9"}), cat({"\"", a63, "\"... (65 bytes)"})},
      {cat({a62, "\u00e9b"}), cat({"\"", a62, "\u00e9\"... (65 bytes)"})},
  };
  for (const auto& c : cases) EXPECT_EQ(label_for_log(c.label), c.logged) << c.label.size();
}

TEST_F(WebRtcCallbacks, FailedCloseOfARefusedChannelIsLogged) {
  log::Capture capture;
  AnswerPeer peer(io);
  peer.stack->fail_next(fake::Op::ChannelClose, Error("close refused"));
  DataChannelInit unordered;
  unordered.ordered = false;
  auto remote = peer.pc->open_remote_channel("lossy", unordered);
  ASSERT_TRUE(run_until(io, [&] { return !capture.find("failed to close rejected data channel").empty(); }));
  EXPECT_EQ(capture.find("failed to close rejected data channel", log::Level::Debug),
            (std::vector<std::string>{"failed to close rejected data channel: close refused"}));
}

// Local candidates go into the queue as compact JSON; the end of gathering
// closes it, and later candidates are dropped.
TEST_F(WebRtcCallbacks, LocalCandidatesAsJson) {
  log::Capture capture;
  AnswerPeer peer(io);
  IceCandidate host{"1 1 UDP 2122252735 127.0.0.1 40000 typ host", "0", 0};
  IceCandidate relay{"3 1 UDP 41885439 10.0.0.9 3478 typ relay raddr 0.0.0.0 rport 0", "data", 0};
  IceCandidate broken{std::string("1 1 UDP 1 \xff 1 typ host"), "", 0};
  peer.pc->emit_candidate(host);
  peer.pc->emit_candidate(broken);
  peer.pc->emit_candidate(relay);
  peer.pc->emit_candidate(std::nullopt);
  peer.pc->emit_candidate(host);
  std::vector<std::string> got;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto queue = co_await peer.stream->local_candidates->lock();
    while (auto text = co_await queue->recv()) got.push_back(*text);
  });
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"candidate":"candidate:1 1 UDP 2122252735 127.0.0.1 40000 typ host","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})",
                     R"({"candidate":"candidate:3 1 UDP 41885439 10.0.0.9 3478 typ relay raddr 0.0.0.0 rport 0","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})"}));
  EXPECT_EQ(capture.find("failed to serialize local ICE candidate: ", log::Level::Warn).size(), 1u);
}

// Releasing a hand-off: the last pending one of an unclaimed session closes
// it as abandoned; a claimed session stays open.
TEST_F(WebRtcCallbacks, ReleasedHandoffClosesAnUnclaimedPeer) {
  AnswerPeer unclaimed(io);
  unclaimed.stream->handoff->pending.store(2);
  { PeerHandoff first(*unclaimed.stream); }
  EXPECT_EQ(unclaimed.stream->handoff->pending.load(), 1u);
  { PeerHandoff last(*unclaimed.stream); }
  EXPECT_EQ(unclaimed.stream->handoff->pending.load(), 0u);
  EXPECT_TRUE(unclaimed.run_until_closed(io));
  EXPECT_TRUE(unclaimed.stream->handoff->abandoned.load());
  EXPECT_FALSE(is_reusable(*unclaimed.stream, false));

  AnswerPeer claimed(io);
  claimed.stream->handoff->pending.store(1);
  claimed.stream->handoff->claimed.store(true);
  { PeerHandoff h(*claimed.stream); }
  EXPECT_EQ(claimed.stream->handoff->pending.load(), 0u);
  EXPECT_EQ(claimed.stream->handoff.use_count(), 1);  // no close task holds the record
  EXPECT_FALSE(claimed.pc->closed());
  EXPECT_FALSE(claimed.stream->handoff->abandoned.load());
}

// A set-up that takes the session again before the close task gets the
// registry lock wins: nothing is closed.
TEST_F(WebRtcCallbacks, ReclaimedSessionIsNotClosedAsAbandoned) {
  AnswerPeer peer(io);
  peer.stream->handoff->pending.store(1);
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto registry = co_await session_registry().lock();
    { PeerHandoff h(*peer.stream); }  // the close task now waits for the lock
    peer.stream->handoff->pending.fetch_add(1);  // as a cached set-up does, under the lock
  });
  run_coro(io, [&]() -> asio::awaitable<void> { auto registry = co_await session_registry().lock(); });
  EXPECT_TRUE(test::wait_until([&] {
    // The close task has run once it no longer holds a copy of the record.
    return peer.stream->handoff.use_count() == 1;
  }));
  EXPECT_FALSE(peer.pc->closed());
  EXPECT_FALSE(peer.stream->handoff->abandoned.load());
}

TEST_F(WebRtcCallbacks, FailedAbandonedCloseIsLogged) {
  log::Capture capture;
  AnswerPeer peer(io);
  peer.stack->fail_next(fake::Op::Close, Error("close refused"));
  peer.stream->handoff->pending.store(1);
  { PeerHandoff h(*peer.stream); }
  EXPECT_TRUE(test::wait_until([&] { return !capture.find("abandoned peer").empty(); }));
  EXPECT_EQ(capture.find("abandoned peer", log::Level::Debug),
            (std::vector<std::string>{"WebRTC close of an abandoned peer failed: close refused"}));
  EXPECT_TRUE(peer.stream->handoff->abandoned.load());
}

}  // namespace
}  // namespace pvk_common::webrtc
