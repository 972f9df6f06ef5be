// The data channels and the connection's events: the channels' queues, the
// interface objects over them, and the queue that runs the handlers.
#include "libs/pvk_common/webrtc/native/stack_core.h"

#include <boost/asio/co_spawn.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "libs/pvk_common/log/detached.h"
#include "libs/pvk_common/log/log.h"

namespace pvk_common::webrtc::native::internal {

bool ChannelCore::pop_message_locked(Message& out) {
  out = std::move(messages.front());
  messages.pop_front();
  received_bytes -= std::min(received_bytes, out.charge());
  if (!receive_paused || received_bytes > kRecvLowWater) return false;
  receive_paused = false;
  return true;
}

bool ChannelCore::end_locked(bool keep_received) {
  ended = true;
  opened = false;
  outgoing.clear();
  queued_bytes = 0;
  if (keep_received) return false;
  messages.clear();
  received_bytes = 0;
  return std::exchange(receive_paused, false);
}

// ---- events ----

void PcCore::post_event(Task task) {
  bool start = false;
  {
    std::lock_guard lock(mu);
    events.push_back(std::move(task));
    start = !std::exchange(pumping, true);
  }
  if (start) asio::co_spawn(ex, pump(shared_from_this()), pvk_common::log::Detached{});
}

asio::awaitable<void> PcCore::pump(std::shared_ptr<PcCore> self) {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(self->mu);
      if (self->events.empty()) {
        self->pumping = false;
        co_return;
      }
      task = std::move(self->events.front());
      self->events.pop_front();
    }
    try {
      co_await task();
    } catch (const std::exception& e) {
      QX_DEBUG(kTarget, "WebRTC handler ended with an exception: {}", e.what());
    }
  }
}

void PcCore::report_state_locked(PeerConnectionState state, std::vector<Task>& out) {
  if (state == reported) return;
  reported = state;
  out.push_back([weak = weak_from_this(), state]() -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    auto handler = self->handler(&PcCore::state_handler);
    if (handler) co_await handler(state);
    if (state == PeerConnectionState::Closed) self->release_handlers();
  });
}

void PcCore::release_handlers() {
  PeerConnection::CandidateHandler c;
  PeerConnection::DataChannelHandler d;
  PeerConnection::StateHandler s;
  std::lock_guard lock(mu);
  c = std::exchange(candidate_handler, {});
  d = std::exchange(channel_handler, {});
  s = std::exchange(state_handler, {});
}

void PcCore::post_all(std::vector<Task> tasks) {
  for (auto& t : tasks) post_event(std::move(t));
}

void PcCore::report(PeerConnectionState state) {
  std::vector<Task> out;
  {
    std::lock_guard lock(mu);
    if (failed || closing || closed) return;
    report_state_locked(state, out);
  }
  post_all(std::move(out));
}

void PcCore::end_channels() {
  std::vector<std::shared_ptr<ChannelCore>> all;
  {
    std::lock_guard lock(mu);
    all = channels;
  }
  for (auto& ch : all) {
    {
      std::lock_guard lock(ch->mu);
      ch->end_locked(true);
    }
    wake_all(*ch);
  }
}

void PcCore::fail(std::string why) {
  std::vector<Task> out;
  {
    std::lock_guard lock(mu);
    if (failed || closing || closed) return;
    failed = true;
    report_state_locked(PeerConnectionState::Failed, out);
  }
  QX_DEBUG(kTarget, "WebRTC peer connection failed: {}", why);
  // The channels end once the state handler has seen "failed", so that a
  // reader that sees its channel end finds the connection's verdict.
  out.push_back([weak = weak_from_this()]() -> asio::awaitable<void> {
    if (auto self = weak.lock()) self->end_channels();
    co_return;
  });
  loop->post([self = shared_from_this()] { self->g_close(false); });
  post_all(std::move(out));
}

void PcCore::channel_open(const std::shared_ptr<ChannelCore>& ch) {
  {
    std::lock_guard lock(ch->mu);
    if (ch->ended || ch->open_queued) return;
    ch->opened = true;
    ch->open_queued = true;
  }
  wake_all(*ch);
  post_event(open_task(ch));
}

void PcCore::request_flush() {
  if (flush_posted.exchange(true)) return;
  loop->post([self = shared_from_this()] { self->g_flush(); });
}

void PcCore::request_socket_event() {
  if (socket_event_posted.exchange(true)) return;
  loop->post([self = shared_from_this()] { self->g_socket_event(); });
}

Task PcCore::open_task(std::shared_ptr<ChannelCore> ch) {
  return [ch]() -> asio::awaitable<void> {
    Task handler;
    {
      std::lock_guard lock(ch->mu);
      ch->open_dispatched = true;
      handler = std::exchange(ch->open_handler, {});
    }
    if (handler) co_await handler();
  };
}

// ---- the interface objects ----

namespace {

class NativeRawChannel final : public RawChannel {
 public:
  explicit NativeRawChannel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}

  asio::awaitable<Result<size_t>> read(std::span<uint8_t> buffer) override {
    auto core = core_;
    auto waiting = detail::wait_on(core, [&] { return !core->messages.empty() || core->ended; });
    co_await std::move(waiting);
    Message message;
    bool room = false;
    {
      std::lock_guard lock(core->mu);
      if (core->messages.empty()) co_return size_t(0);
      room = core->pop_message_locked(message);
    }
    if (room)
      if (auto pc = core->pc.lock()) pc->request_socket_event();
    if (message.size > buffer.size())
      co_return Error(fmt::format("data channel message of {} bytes does not fit the read buffer of {} bytes",
                                  message.size, buffer.size()));
    if (message.too_large)
      co_return Error(fmt::format("data channel message of {} bytes is over the maximum of {} bytes", message.size,
                                  kMaxMessageSize));
    if (message.size) std::memcpy(buffer.data(), message.data.get(), message.size);
    co_return message.size;
  }

  asio::awaitable<Status> write(std::span<const uint8_t> message) override {
    auto core = core_;
    // Wait while the channel's send queue is over its high mark.
    auto waiting = detail::wait_on(core, [&] { return !core->send_blocked || core->ended; });
    co_await std::move(waiting);
    auto pc = core->pc.lock();
    if (!pc) co_return Error("data channel is closed");
    // A message usrsctp could never take whole would be lost after the write
    // had been reported done.
    if (message.size() > size_t(kSctpBuffer))
      co_return Error(fmt::format("data channel message of {} bytes is over the send buffer of {} bytes",
                                  message.size(), kSctpBuffer));
    if (message.size() > pc->remote_max_message.load())
      co_return Error(fmt::format("data channel message of {} bytes is over the peer's maximum of {} bytes",
                                  message.size(), pc->remote_max_message.load()));
    Outgoing out;
    if (message.empty()) {
      // An empty message travels as one zero byte marked "empty binary".
      out.bytes.assign(1, 0);
      out.ppid = kPpidBinaryEmpty;
    } else {
      out.bytes.assign(message.begin(), message.end());
    }
    {
      std::lock_guard lock(core->mu);
      if (core->ended) co_return Error("data channel is closed");
      if (!core->opened) co_return Error("data channel is not open");
      core->queued_bytes += message.size();
      core->outgoing.push_back(std::move(out));
      if (core->queued_bytes > kSendHighWater) core->send_blocked = true;
    }
    pc->request_flush();
    co_return ok();
  }

 private:
  std::shared_ptr<ChannelCore> core_;
};

}  // namespace

void NativeDataChannel::on_open(std::function<asio::awaitable<void>()> handler) {
  bool run_now = false;
  {
    std::lock_guard lock(core_->mu);
    core_->open_handler = std::move(handler);
    run_now = core_->open_dispatched;
  }
  if (!run_now) return;
  // Already open: the handler runs at once, as the connection's next event.
  if (auto pc = core_->pc.lock()) pc->post_event(pc->open_task(core_));
}

asio::awaitable<Status> NativeDataChannel::close() {
  bool room = false;
  {
    std::lock_guard lock(core_->mu);
    if (core_->ended) co_return ok();
    room = core_->end_locked(false);
  }
  wake_all(*core_);
  if (auto pc = core_->pc.lock()) {
    pc->loop->post([pc, ch = core_] { pc->g_reset_stream(ch); });
    if (room) pc->request_socket_event();
  }
  co_return ok();
}

Result<std::shared_ptr<RawChannel>> NativeDataChannel::detach() {
  if (!core_->detachable) return Error("data channels are not detached in this stack's settings");
  std::lock_guard lock(core_->mu);
  // A channel that opened and has ended since still detaches: its reader
  // then sees the end (what arrived before it first).
  if (!core_->open_queued) return Error("data channel is not open");
  return std::shared_ptr<RawChannel>(std::make_shared<NativeRawChannel>(core_));
}

Task PcCore::data_channel_event(std::shared_ptr<ChannelCore> ch) {
  return [weak = weak_from_this(), ch]() -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    auto handler = self->handler(&PcCore::channel_handler);
    if (handler) co_await handler(std::make_shared<NativeDataChannel>(ch));
  };
}

Task PcCore::candidate_event(std::optional<IceCandidate> candidate) {
  return [weak = weak_from_this(), candidate = std::move(candidate)]() -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    auto handler = self->handler(&PcCore::candidate_handler);
    if (handler) co_await handler(candidate);
  };
}

}  // namespace pvk_common::webrtc::native::internal
