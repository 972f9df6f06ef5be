// Helpers of the WebRTC transport's tests: running coroutines on a test
// io_context with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <functional>
#include <thread>

#include "libs/pvk_common/log/detached.h"
#include "tests/support/support.h"

namespace pvk_common::webrtc::test {

// Every `limit` below is scaled by the test time factor.

// Runs `io` until `done()` holds or `limit` passes; false on the deadline.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + qx_test::scaled(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits (without an io_context of its own) until `done()` holds or `limit`
// passes; false on the deadline.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return qx_test::wait_until(done, uint64_t(limit.count()));
}

// Runs `body` as a coroutine on `io` until it ends; fails the test when it has
// not ended by the deadline.
inline void run_coro(boost::asio::io_context& io, const std::function<boost::asio::awaitable<void>()>& body,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  bool finished = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await body();
        finished = true;
      },
      pvk_common::log::Detached{});
  EXPECT_TRUE(run_until(io, [&] { return finished; }, limit)) << "the test coroutine did not end in time";
}

}  // namespace pvk_common::webrtc::test

// ---- peers on the in-memory stack ----

#include <condition_variable>
#include <mutex>

#include "libs/pvk_common/webrtc/callbacks.h"
#include "libs/pvk_common/webrtc/fake/fake_stack.h"
#include "libs/pvk_common/webrtc/io_runtime.h"
#include "libs/pvk_common/webrtc/setup.h"
#include "libs/pvk_common/webrtc/webrtc_stream.h"

namespace pvk_common::webrtc::test {

// Runs the state handler, then notes a "closed" that it has dealt with.
inline boost::asio::awaitable<void> counted_state(PeerConnection::StateHandler handler,
                                                  std::shared_ptr<std::atomic<int>> closed_events,
                                                  PeerConnectionState state) {
  auto handling = handler(state);
  co_await std::move(handling);
  if (state == PeerConnectionState::Closed) closed_events->fetch_add(1);
}

// One answering peer connection of the in-memory stack with the answering
// side's handlers, as the set-up installs them, and its stream. The remote side
// is played by the test: open_channel() opens a data channel towards the peer.
struct AnswerPeer {
  explicit AnswerPeer(boost::asio::io_context& io, uint64_t timeout_ms = 0,
                      std::shared_ptr<fake::FakeStack> with_stack = nullptr)
      : io_(io), stack(with_stack ? std::move(with_stack) : std::make_shared<fake::FakeStack>()) {
    SettingOptions options;
    options.detach_data_channels = true;
    auto created = stack->new_peer_connection_now(io.get_executor(), options, Configuration{});
    EXPECT_TRUE(created.ok());
    pc = std::dynamic_pointer_cast<fake::FakePeerConnection>(*created);
    auto watch = make_watch<ChannelState>(ChannelState::connecting());
    auto queue = make_text_queue();
    auto slot = std::make_shared<ChannelSlot>(make_placeholder_channel());
    auto disconnected = std::make_shared<std::atomic<bool>>(false);
    pc->on_ice_candidate(on_ice_candidate(std::move(queue.first)));
    pc->on_data_channel(on_data_channel(watch.first, slot, std::make_shared<RemoteChannels>()));
    // The handler as the set-up installs it, noting each "closed" it dealt with.
    auto handler = on_peer_connection_state_change(slot, disconnected, *created, std::move(watch.first));
    pc->on_peer_connection_state_change([handler, seen = closed_events](PeerConnectionState state) {
      return counted_state(handler, seen, state);
    });
    stream.emplace(WebRtcStream::make("sha-256 TEST", *created, slot, std::move(watch.second),
                                      std::move(queue.second), "webrtc://local", disconnected, timeout_ms, false));
  }

  // Opens an acceptable channel towards the peer and runs `io` until the
  // stream's state is Open; the local end of that channel.
  std::shared_ptr<fake::FakeDataChannel> open_channel(boost::asio::io_context& io) {
    remote = pc->open_remote_channel("data", DataChannelInit{});
    EXPECT_TRUE(run_until(io, [&] { return stream->state_rx.borrow().kind == ChannelState::Kind::Open; }));
    for (auto& ch : pc->data_channels())
      if (ch->announced_by_remote()) local = ch;
    return local;
  }

  // The connection's handlers run on the test's io_context and take
  // process-wide locks: the peer is closed, and its "closed" dealt with, while
  // that io_context still runs.
  ~AnswerPeer() {
    if (closed_events->load() > 0) return;
    run_coro(io_, [&]() -> boost::asio::awaitable<void> {
      Status closed = co_await pc->close();
      (void)closed;
    });
    if (pc->closed()) run_until_closed(io_);
  }
  AnswerPeer(const AnswerPeer&) = delete;
  AnswerPeer& operator=(const AnswerPeer&) = delete;

  // Runs `io` until the connection's "closed" has been dealt with by its
  // handler: a background close has then ended on both sides.
  bool run_until_closed(boost::asio::io_context& io) {
    return run_until(io, [&] { return closed_events->load() > 0; });
  }

  boost::asio::io_context& io_;
  std::shared_ptr<std::atomic<int>> closed_events = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<fake::FakeStack> stack;
  std::shared_ptr<fake::FakePeerConnection> pc;
  std::optional<WebRtcStream> stream;
  std::shared_ptr<fake::FakeDataChannel> remote;  // the test's end
  std::shared_ptr<fake::FakeDataChannel> local;   // the stream's end
};

// Holds both workers of the WebRTC I/O runtime busy until released, so that
// background closes wait.
class RuntimePause {
 public:
  RuntimePause() {
    auto runtime = io_runtime();
    for (int i = 0; i < 2; ++i) {
      boost::asio::post(runtime->executor(), [this] {
        std::unique_lock lock(mu_);
        ++started_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
        ++finished_;
        cv_.notify_all();
      });
    }
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, qx_test::scaled(std::chrono::seconds(20)), [this] { return started_ == 2; }));
  }
  ~RuntimePause() {
    release();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return finished_ == started_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int finished_ = 0;
  bool released_ = false;
};

}  // namespace pvk_common::webrtc::test
