// The data path of a WebRTC stream on the in-memory stack: fragments as they
// go out and come back, header and size checks, the end of the channel, the
// send gate and the three timed phases of a send.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <boost/asio/io_context.hpp>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/proxy_connect.h"
#include "libs/pvk_common/webrtc/test_webrtc.h"
#include "libs/pvk_common/webrtc/webrtc_stream.h"
#include "libs/pvk_common/log/detached.h"

namespace pvk_common::webrtc {
namespace {

namespace asio = boost::asio;
using bytes_codec::Bytes;
using test::AnswerPeer;
using test::run_coro;
using test::run_until;

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

std::vector<uint8_t> fragment(uint8_t header, std::vector<uint8_t> piece) {
  piece.insert(piece.begin(), header);
  return piece;
}

std::string text_of(const Status& s) { return s.ok() ? "ok" : s.error().message(); }

// Fragments of 60000 bytes, the last one shorter and marked FRAG_END; what
// goes out comes back whole through next().
TEST(WebRtcFraming, FragmentBoundariesAndRoundTrip) {
  struct Case {
    size_t size;
    std::vector<std::pair<uint8_t, size_t>> fragments;  // header, piece length
  };
  const std::vector<Case> cases = {
      {0, {{0, 0}}},
      {1, {{0, 1}}},
      {60000, {{0, 60000}}},
      {60001, {{1, 60000}, {0, 1}}},
      {120000, {{1, 60000}, {0, 60000}}},
      {150000, {{1, 60000}, {1, 60000}, {0, 30000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    asio::io_context io;
    AnswerPeer peer(io);
    auto local = peer.open_channel(io);
    ASSERT_TRUE(local);
    const auto message = pattern(c.size);
    run_coro(io, [&]() -> asio::awaitable<void> {
      Status sent = co_await peer.stream->send(message);
      EXPECT_TRUE(sent.ok()) << text_of(sent);
    });
    const auto written = local->written();
    ASSERT_EQ(written.size(), c.fragments.size());
    size_t offset = 0;
    for (size_t i = 0; i < written.size(); ++i) {
      ASSERT_EQ(written[i].size(), c.fragments[i].second + 1);
      EXPECT_EQ(written[i][0], c.fragments[i].first);
      EXPECT_TRUE(std::equal(written[i].begin() + 1, written[i].end(), message.begin() + offset));
      offset += c.fragments[i].second;
    }
    // The same fragments, arriving, make the message again.
    for (const auto& f : written) local->inject_message(f);
    run_coro(io, [&]() -> asio::awaitable<void> {
      auto got = co_await peer.stream->next();
      if (!got.ok() || !*got) {
        ADD_FAILURE() << "no message";
        co_return;
      }
      EXPECT_EQ((*got)->to_vector(), message);
    });
    size_t total = 0;
    for (const auto& f : written) total += f.size();
    EXPECT_EQ(peer.stream->bytes_received->load(), total);  // headers counted
    EXPECT_TRUE(peer.stream->send_gate->available());
    EXPECT_FALSE(peer.pc->closed());
  }
}

// A run of messages: each is returned once, in order, whatever mix of single
// and joined fragments carried it.
TEST(WebRtcFraming, SuccessiveMessagesShareTheReadBuffer) {
  asio::io_context io;
  AnswerPeer peer(io);
  auto local = peer.open_channel(io);
  std::vector<std::vector<uint8_t>> expected;
  for (size_t i = 0; i < 12; ++i) {
    auto m = pattern(i * 5000 + (i % 3));
    m.push_back(static_cast<uint8_t>(i));
    expected.push_back(m);
    if (i % 4 == 3) {
      local->inject_message(fragment(FRAG_MORE, {m.begin(), m.begin() + 5}));
      local->inject_message(fragment(FRAG_END, {m.begin() + 5, m.end()}));
    } else {
      local->inject_message(fragment(FRAG_END, m));
    }
  }
  run_coro(io, [&]() -> asio::awaitable<void> {
    for (const auto& m : expected) {
      auto got = co_await peer.stream->next();
      if (!got.ok() || !*got) {
        ADD_FAILURE() << "no message";
        co_return;
      }
      EXPECT_EQ((*got)->to_vector(), m);
    }
  });
}

// Bad headers: invalid data, the joined part discarded, the peer closed; the
// bytes of the bad fragment still count as received.
TEST(WebRtcFraming, HeaderErrorsCloseThePeer) {
  struct Case {
    std::vector<uint8_t> bad;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{0x01}, "WebRTC FRAG_MORE fragment carries no payload"},
      {{0x02, 'x', 'y'}, "WebRTC fragment header 2 is neither FRAG_END nor FRAG_MORE"},
      {{0xFF}, "WebRTC fragment header 255 is neither FRAG_END nor FRAG_MORE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    asio::io_context io;
    AnswerPeer peer(io);
    auto local = peer.open_channel(io);
    local->inject_message({FRAG_MORE, 'a', 'b'});
    local->inject_message(c.bad);
    run_coro(io, [&]() -> asio::awaitable<void> {
      auto got = co_await peer.stream->next();
      if (got.ok()) {
        ADD_FAILURE() << "a message came";
        co_return;
      }
      EXPECT_EQ(got.error().kind(), IoKind::InvalidData);
      EXPECT_EQ(got.error().message(), c.text);
    });
    EXPECT_EQ(peer.stream->bytes_received->load(), 3 + c.bad.size());
    EXPECT_TRUE(peer.run_until_closed(io));
    run_coro(io, [&]() -> asio::awaitable<void> {
      auto state = co_await peer.stream->receive_state->lock();
      EXPECT_TRUE(state->reassembly.empty());
    });
  }
}

// The size bound on joined messages, with the bound lowered to keep the test
// small: exactly the bound passes, one byte more fails and ends the peer. The
// record starts with the real bound.
TEST(WebRtcFraming, ReassemblyBound) {
  {
    asio::io_context io;
    AnswerPeer peer(io);
    EXPECT_EQ(peer.stream->max_message_size->load(), 0x3FFFFFFFu);
  }
  for (size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    asio::io_context io;
    AnswerPeer peer(io);
    auto local = peer.open_channel(io);
    peer.stream->max_message_size->store(100000);
    const auto m = pattern(100000 + extra);
    local->inject_message(fragment(FRAG_MORE, {m.begin(), m.begin() + 60000}));
    local->inject_message(fragment(FRAG_END, {m.begin() + 60000, m.end()}));
    run_coro(io, [&]() -> asio::awaitable<void> {
      auto got = co_await peer.stream->next();
      if (extra == 0) {
        EXPECT_TRUE(got.ok() && *got && (*got)->to_vector() == m);
      } else if (got.ok()) {
        ADD_FAILURE() << "an oversized message came";
      } else {
        EXPECT_EQ(got.error().kind(), IoKind::InvalidData);
        EXPECT_EQ(got.error().message(), "WebRTC reassembled message exceeded maximum frame size");
      }
    });
    EXPECT_EQ(peer.stream->bytes_received->load(), m.size() + 2);
    if (extra == 1) {
      EXPECT_TRUE(peer.run_until_closed(io));
    } else {
      EXPECT_FALSE(peer.pc->closed());
    }
  }
}

// The end of the channel (a reset, or an empty message) and a read error both
// end the stream and the peer.
TEST(WebRtcFraming, EndOfChannelAndReadErrors) {
  enum class How { Reset, EmptyMessage, TooLong };
  for (How how : {How::Reset, How::EmptyMessage, How::TooLong}) {
    SCOPED_TRACE(static_cast<int>(how));
    log::Capture capture;
    asio::io_context io;
    AnswerPeer peer(io);
    auto local = peer.open_channel(io);
    local->inject_message({FRAG_MORE, 'a'});
    if (how == How::Reset) local->inject_reset();
    if (how == How::EmptyMessage) local->inject_message({});
    if (how == How::TooLong) local->inject_message(std::vector<uint8_t>(65537, 0));
    run_coro(io, [&]() -> asio::awaitable<void> {
      auto got = co_await peer.stream->next();
      if (how == How::TooLong) {
        EXPECT_FALSE(got.ok());
        if (!got.ok()) {
          EXPECT_EQ(got.error().kind(), IoKind::Other);
          EXPECT_EQ(got.error().message().rfind("data channel read error: ", 0), 0u) << got.error().message();
        }
      } else {
        EXPECT_TRUE(got.ok() && !*got);
      }
    });
    const auto ended = capture.find("WebRTC data channel ended (reset or empty message)", log::Level::Debug);
    EXPECT_EQ(ended.size(), how == How::TooLong ? 0u : 1u);
    EXPECT_TRUE(peer.run_until_closed(io));
  }
}

// A failed wait for the channel in next(): kind other with the wait's text, and
// the peer is closed.
TEST(WebRtcFraming, NextOnAClosedChannel) {
  asio::io_context io;
  AnswerPeer peer(io);
  peer.pc->push_state(PeerConnectionState::Failed);
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto got = co_await peer.stream->next();
    EXPECT_FALSE(got.ok());
    if (!got.ok()) {
      EXPECT_EQ(got.error().kind(), IoKind::Other);
      EXPECT_EQ(got.error().message(), "WebRTC connection closed: failed");
    }
  });
  EXPECT_TRUE(peer.run_until_closed(io));
}

// The bound of send, without touching memory: 0x40000000 bytes are refused at
// once; 0x3FFFFFFF bytes pass the bound and reach the channel (whose first write
// is made to fail, so nothing big is copied).
TEST(WebRtcFraming, SendBound) {
  constexpr size_t kOver = 0x40000000;
  void* area = mmap(nullptr, kOver, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  const auto* base = static_cast<const uint8_t*>(area);
  asio::io_context io;
  AnswerPeer peer(io);
  auto local = peer.open_channel(io);
  local->fail_write(0, Error("write refused"));
  run_coro(io, [&]() -> asio::awaitable<void> {
    Status over = co_await peer.stream->send(std::span<const uint8_t>(base, kOver));
    EXPECT_FALSE(over.ok());
    if (!over.ok()) {
      EXPECT_EQ(over.error().kind(), IoKind::InvalidInput);
      EXPECT_EQ(over.error().message(), "Overflow");
    }
    EXPECT_EQ(peer.stack->calls(fake::Op::ChannelWrite), 0);
    Status at_bound = co_await peer.stream->send(std::span<const uint8_t>(base, kOver - 1));
    EXPECT_EQ(text_of(at_bound), "write refused");
    EXPECT_EQ(peer.stack->calls(fake::Op::ChannelWrite), 1);
  });
  munmap(area, kOver);
  // Neither failure ends the peer or keeps the gate.
  EXPECT_TRUE(local->written().empty());
  EXPECT_TRUE(peer.stream->send_gate->available());
  EXPECT_FALSE(peer.pc->closed());
}

// Without a timeout a send waits for the channel to open, or to close.
TEST(WebRtcFraming, UntimedSendWaitsForTheChannel) {
  for (bool opens : {true, false}) {
    SCOPED_TRACE(opens);
    asio::io_context io;
    AnswerPeer peer(io);
    std::optional<Status> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const std::vector<uint8_t> m = {'h', 'i'};
          result = co_await peer.stream->send(m);
        },
        pvk_common::log::Detached{});
    io.poll();
    EXPECT_FALSE(result.has_value());
    if (opens) {
      peer.remote = peer.pc->open_remote_channel("data", DataChannelInit{});
    } else {
      peer.pc->push_state(PeerConnectionState::Failed);
    }
    ASSERT_TRUE(run_until(io, [&] { return result.has_value(); }));
    EXPECT_EQ(text_of(*result), opens ? "ok" : "WebRTC connection closed: failed");
  }
}

// A write error after part of a message went out ends the peer, and the gate
// stays taken until that close has finished.
TEST(WebRtcFraming, PartialWriteClosesThePeerHoldingTheGate) {
  asio::io_context io;
  AnswerPeer peer(io);
  auto local = peer.open_channel(io);
  local->fail_write(1, Error("write broke"));
  std::optional<test::RuntimePause> pause(std::in_place);
  run_coro(io, [&]() -> asio::awaitable<void> {
    const auto message = pattern(120000);
    Status sent = co_await peer.stream->send(message);
    EXPECT_EQ(text_of(sent), "write broke");
  });
  EXPECT_EQ(local->written().size(), 1u);
  EXPECT_FALSE(peer.stream->send_gate->available());
  EXPECT_FALSE(peer.pc->closed());
  pause.reset();
  EXPECT_TRUE(test::wait_until([&] { return peer.stream->send_gate->available(); }));
  EXPECT_TRUE(peer.pc->closed());
  EXPECT_TRUE(peer.run_until_closed(io));
}

// The three phases of a timed send, each with its own error; a timed-out write
// keeps the gate taken until the background close has finished, and later
// sends then find the channel closed.
TEST(WebRtcFraming, TimedSendPhases) {
  const std::vector<uint8_t> m = {1, 2, 3};
  {
    asio::io_context io;
    AnswerPeer peer(io, 30);
    run_coro(io, [&]() -> asio::awaitable<void> {
      Status sent = co_await peer.stream->send(m);
      EXPECT_EQ(text_of(sent), "WebRTC connect timeout");
      EXPECT_EQ(sent.ok() ? IoKind::None : sent.error().kind(), IoKind::TimedOut);
    });
  }
  {
    asio::io_context io;
    AnswerPeer peer(io, 30);
    peer.open_channel(io);
    auto held = peer.stream->send_gate->try_acquire();
    run_coro(io, [&]() -> asio::awaitable<void> {
      Status sent = co_await peer.stream->send(m);
      EXPECT_EQ(text_of(sent), "WebRTC send gate timeout");
      EXPECT_EQ(sent.ok() ? IoKind::None : sent.error().kind(), IoKind::TimedOut);
    });
    peer.stream->send_gate->close();
    held.reset();
    run_coro(io, [&]() -> asio::awaitable<void> {
      Status sent = co_await peer.stream->send(m);
      EXPECT_EQ(text_of(sent), "WebRTC send gate closed: semaphore closed");
      EXPECT_EQ(sent.ok() ? IoKind::None : sent.error().kind(), IoKind::BrokenPipe);
    });
  }
  {
    asio::io_context io;
    AnswerPeer peer(io, 30);
    auto local = peer.open_channel(io);
    local->hold_writes(1);
    std::optional<test::RuntimePause> pause(std::in_place);
    run_coro(io, [&]() -> asio::awaitable<void> {
      const auto message = pattern(150000);
      Status sent = co_await peer.stream->send(message);
      EXPECT_EQ(text_of(sent), "WebRTC send timeout");
      EXPECT_EQ(sent.ok() ? IoKind::None : sent.error().kind(), IoKind::TimedOut);
      // The close cannot run yet: the gate stays taken.
      Status next = co_await peer.stream->send(m);
      EXPECT_EQ(text_of(next), "WebRTC send gate timeout");
    });
    EXPECT_EQ(local->written().size(), 1u);
    EXPECT_FALSE(peer.pc->closed());
    pause.reset();
    EXPECT_TRUE(test::wait_until([&] { return peer.stream->send_gate->available(); }));
    EXPECT_TRUE(peer.pc->closed());
    EXPECT_TRUE(run_until(io, [&] { return peer.stream->state_rx.borrow().kind == ChannelState::Kind::Closed; }));
    run_coro(io, [&]() -> asio::awaitable<void> {
      Status after = co_await peer.stream->send(m);
      EXPECT_EQ(text_of(after), "WebRTC connection closed: closed");
    });
    EXPECT_EQ(local->written().size(), 1u);  // the held fragment never went out
  }
}

// The raw-message handle is detached once and shared by every caller; a
// channel that cannot be detached gives the stack's error.
TEST(WebRtcFraming, DetachedChannelIsSharedAndDetachErrorsPass) {
  asio::io_context io;
  AnswerPeer peer(io);
  peer.open_channel(io);
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto a = co_await peer.stream->get_detached_channel();
    WebRtcStream copy = *peer.stream;
    auto b = co_await copy.get_detached_channel();
    EXPECT_TRUE(a.ok() && b.ok() && *a == *b);
  });
  EXPECT_EQ(peer.stack->calls(fake::Op::Detach), 1);

  asio::io_context io2;
  AnswerPeer other(io2);
  other.open_channel(io2);
  other.stack->fail_next(fake::Op::Detach, Error("detach refused"));
  run_coro(io2, [&]() -> asio::awaitable<void> {
    const std::vector<uint8_t> m = {1};
    Status sent = co_await other.stream->send(m);
    EXPECT_EQ(text_of(sent), "detach refused");
  });
  EXPECT_TRUE(other.stream->send_gate->available());
}

// A read that its caller stops waiting for (a read with a time-out) leaves the
// channel and the message being joined as they are.
TEST(WebRtcFraming, ReadGivenUpKeepsTheStream) {
  asio::io_context io;
  AnswerPeer peer(io);
  auto local = peer.open_channel(io);
  local->inject_message({FRAG_MORE, 'a', 'b'});
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto reading = peer.stream->next();
    auto first = co_await proxy::within(20, std::move(reading));
    EXPECT_FALSE(first.has_value());
    local->inject_message({FRAG_END, 'c', 'd'});
    auto got = co_await peer.stream->next();
    EXPECT_TRUE(got.ok() && *got && (*got)->view() == "abcd");
  });
  EXPECT_FALSE(peer.pc->closed());
  EXPECT_EQ(peer.stack->calls(fake::Op::Close), 0);
}

// A timed send whose caller gives up while the fragments go out ends the peer
// as a timed-out one does: part of the message may be on the wire.
TEST(WebRtcFraming, SendGivenUpWhileWritingClosesThePeer) {
  asio::io_context io;
  AnswerPeer peer(io, 20000);
  auto local = peer.open_channel(io);
  local->hold_writes(1);
  run_coro(io, [&]() -> asio::awaitable<void> {
    const auto message = pattern(150000);
    auto sending = peer.stream->send(message);
    // Long enough for the first fragment to go out (the second is held), so
    // the caller gives up while the send is writing, not before.
    auto first = co_await proxy::within(qx_test::scaled_ms(30), std::move(sending));
    EXPECT_FALSE(first.has_value());
  });
  EXPECT_TRUE(peer.run_until_closed(io));
  EXPECT_TRUE(test::wait_until([&] { return peer.stream->send_gate->available(); }));
  EXPECT_EQ(local->written().size(), 1u);
}

}  // namespace
}  // namespace pvk_common::webrtc
