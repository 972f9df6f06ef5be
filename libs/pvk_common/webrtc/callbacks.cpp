/*
 * Turns peer-connection and data-channel events into coroutine tasks that update a session's
 * shared state, and closes peers whose last hand-off is released unclaimed. The public factories
 * return lambdas that pass copies of their captures to the tasks in the anonymous namespace. An
 * accepted remote channel goes into the shared slot first, and its open event then publishes the
 * open state. A failed or closed connection publishes the closed state, closes that slot's channel
 * and clears the peer's registry entries. Registry removal and the decision to abandon a peer both
 * run under the session registry's lock.
 */
#include "libs/pvk_common/webrtc/callbacks.h"

#include <boost/asio/co_spawn.hpp>

#include <mutex>
#include <vector>

#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/json/writer.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/webrtc/io_runtime.h"
#include "libs/pvk_common/log/detached.h"

namespace pvk_common::webrtc {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> state_change_task(std::shared_ptr<ChannelSlot> data_channel,
                                        std::shared_ptr<std::atomic<bool>> disconnected,
                                        std::weak_ptr<PeerConnection> weak_peer, WatchSender<ChannelState> state_tx,
                                        PeerConnectionState state) {
  const char* name = state_name(state);
  QX_DEBUG(kLogTarget, "WebRTC session peer connection state: {}", name);
  // Disconnected is not final: it only raises the flag, and a later Connected clears it while the
  // stream's state stays as it was.
  if (state == PeerConnectionState::Disconnected) disconnected->store(true);
  if (state == PeerConnectionState::Connected) disconnected->store(false);
  if (state != PeerConnectionState::Failed && state != PeerConnectionState::Closed) co_return;

  // Published before any await, so waiters learn the reason, such as "failed", without waiting for
  // the channel to close.
  state_tx.send(ChannelState::closed(name));
  QX_DEBUG(kLogTarget, "WebRTC session closing due to {}", name);
  std::shared_ptr<DataChannel> channel;
  {
    // The inner scope drops the slot's lock before the close below is awaited.
    auto slot = co_await data_channel->lock();
    channel = *slot;
  }
  if (channel) {
    Status closed = co_await channel->close();
    (void)closed;  // the channel ends with its peer either way
  }
  QX_DEBUG(kLogTarget, "WebRTC session stream closed");

  auto peer = weak_peer.lock();
  // The handler is installed on the peer itself, so it holds a weak pointer to avoid an ownership
  // cycle; the peer may therefore be gone by now.
  if (!peer) co_return;
  // Lets the candidate queue's sender go, so the queue closes.
  peer->on_ice_candidate([](std::optional<IceCandidate>) -> asio::awaitable<void> { co_return; });
  auto registry = co_await session_registry().lock();
  std::vector<std::string> removed;
  for (auto it = registry->begin(); it != registry->end();) {
    if (it->second.peer_connection == peer) {
      removed.push_back(it->first);
      // erase returns the next entry, so the iterator advances only in the other branch. One peer
      // can be registered under several keys, hence no early exit.
      it = registry->erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& key : removed) QX_DEBUG(kLogTarget, "WebRTC session removed key: {}", key);
}

// Logs a refusal of the peer's channel, within the connection's throttle.
void log_refusal(RemoteChannels& remote, std::string message) {
  const auto decision = remote.refusals.should_log();
  if (decision.emit) QX_WARN(kLogTarget, "{}", log::with_occurrences(std::move(message), decision.occurrences));
}

asio::awaitable<void> data_channel_task(WatchSender<ChannelState> state_tx, std::shared_ptr<ChannelSlot> data_channel,
                                        std::shared_ptr<RemoteChannels> remote,
                                        std::shared_ptr<DataChannel> channel) {
  const std::string label = label_for_log(channel->label());
  // A limit counts by being set, whatever its value: a maximum of 0 retransmits is refused too.
  // This check precedes the claim on `taken`, so a refused channel does not use up the single
  // place.
  if (!channel->ordered() || channel->max_retransmits() || channel->max_packet_lifetime_ms()) {
    log_refusal(*remote, fmt::format("Rejecting WebRTC data channel {}: not ordered and fully reliable", label));
    channel->on_open(close_rejected_channel(channel));
    co_return;
  }
  // The exchange tests and claims in one step, so of two tasks running at once only one can see
  // false.
  if (remote->taken.exchange(true)) {
    log_refusal(*remote, fmt::format("Ignoring extra WebRTC data channel {}", label));
    channel->on_open(close_rejected_channel(channel));
    co_return;
  }
  QX_DEBUG(kLogTarget, "Remote data channel {} ready", label);
  {
    // The slot is filled before the open handler is installed, so a sender woken by the open state
    // finds the channel there.
    auto slot = co_await data_channel->lock();
    *slot = channel;
  }
  channel->on_open(on_remote_channel_open(std::move(state_tx)));
}

asio::awaitable<void> close_rejected_task(std::shared_ptr<DataChannel> channel) {
  Status closed = co_await channel->close();
  if (!closed) QX_DEBUG(kLogTarget, "failed to close rejected data channel: {}", closed.error());
}

asio::awaitable<void> local_open_task(WatchSender<ChannelState> state_tx) {
  QX_DEBUG(kLogTarget, "Local data channel bootstrap open.");
  state_tx.send(ChannelState::open());
  co_return;
}

asio::awaitable<void> remote_open_task(WatchSender<ChannelState> state_tx) {
  state_tx.send(ChannelState::open());
  co_return;
}

// What on_ice_candidate holds: the queue's sender until gathering completes.
struct CandidateSink {
  // Guards `sender`, which the tasks of all candidate events share.
  std::mutex mu;
  std::optional<TextQueueSender> sender;
};

asio::awaitable<void> candidate_task(std::shared_ptr<CandidateSink> sink, std::optional<IceCandidate> candidate) {
  // Declared before the lock guard and so destroyed after it: the sender is let go once the mutex
  // is free.
  std::optional<TextQueueSender> released;
  std::lock_guard lock(sink->mu);
  if (!candidate) {
    released = std::exchange(sink->sender, std::nullopt);  // closes the queue once it was the last
    co_return;
  }
  // Candidates that arrive after gathering completed, or when no sender was given, are dropped.
  if (!sink->sender) co_return;
  auto json = candidate_json(*candidate);
  if (!json) {
    QX_WARN(kLogTarget, "failed to serialize local ICE candidate: {}", json.error());
    co_return;
  }
  // Still under the mutex, so the end of gathering cannot take the sender away between the check
  // and the push.
  sink->sender->push(std::move(*json));
}

}  // namespace

PeerConnection::StateHandler on_peer_connection_state_change(std::shared_ptr<ChannelSlot> data_channel,
                                                             std::shared_ptr<std::atomic<bool>> disconnected,
                                                             std::weak_ptr<PeerConnection> peer_connection,
                                                             WatchSender<ChannelState> state_tx) {
  return [data_channel, disconnected, peer_connection, state_tx](PeerConnectionState state) {
    return state_change_task(data_channel, disconnected, peer_connection, state_tx, state);
  };
}

PeerConnection::DataChannelHandler on_data_channel(WatchSender<ChannelState> state_tx,
                                                   std::shared_ptr<ChannelSlot> data_channel,
                                                   std::shared_ptr<RemoteChannels> remote) {
  return [state_tx, data_channel, remote](std::shared_ptr<DataChannel> channel) {
    return data_channel_task(state_tx, data_channel, remote, std::move(channel));
  };
}

std::string label_for_log(std::string_view label) {
  constexpr size_t kShown = 64;
  if (label.size() <= kShown) return debug_quoted(label);
  // With 63 one-byte characters and then a two-byte one, the label has 65 bytes; the cut falls
  // before the last character, giving 63 characters and "... (65 bytes)".
  return fmt::format("{}... ({} bytes)", debug_quoted(utf8_prefix(label, kShown)), label.size());
}

OpenHandler on_local_channel_open(WatchSender<ChannelState> state_tx) {
  return [state_tx] { return local_open_task(state_tx); };
}

OpenHandler on_remote_channel_open(WatchSender<ChannelState> state_tx) {
  return [state_tx] { return remote_open_task(state_tx); };
}

OpenHandler close_rejected_channel(std::shared_ptr<DataChannel> channel) {
  return [channel] { return close_rejected_task(channel); };
}

PeerConnection::CandidateHandler on_ice_candidate(std::optional<TextQueueSender> sender) {
  auto sink = std::make_shared<CandidateSink>();
  sink->sender = std::move(sender);
  return [sink](std::optional<IceCandidate> candidate) { return candidate_task(sink, std::move(candidate)); };
}

Result<std::string> candidate_json(const IceCandidate& candidate) {
  if (!is_valid_utf8(candidate.attribute)) return Error(utf8_error_text(candidate.attribute));
  std::string out = "{\"candidate\":";
  json::write_string(out, "candidate:" + candidate.attribute);
  // These fields are constants; the candidate's own mid and line index are not used.
  out += ",\"sdpMid\":\"\",\"sdpMLineIndex\":0,\"usernameFragment\":null}";
  return out;
}

asio::awaitable<void> close_abandoned_peer(WebRtcStream stream) {
  {
    auto registry = co_await session_registry().lock();
    // A set-up that took the peer again raised `pending` under this same lock.
    if (stream.handoff->pending.load() != 0 || stream.handoff->claimed.load()) co_return;
    // Set under the lock, so whoever locks the registry next sees the mark. The lock is dropped
    // before the close, since the handler for the closed state needs it too.
    stream.handoff->abandoned.store(true);
  }
  Status closed = co_await stream.peer_connection->close();
  if (!closed) QX_DEBUG(kLogTarget, "WebRTC close of an abandoned peer failed: {}", closed.error());
}

namespace {

// Gives back one count of `pending`, which must already include this hand-off. The slot is emptied
// first, so a repeated release does nothing.
void release_handoff(std::optional<WebRtcStream>& slot) {
  if (!slot) return;
  WebRtcStream stream = std::move(*slot);
  slot.reset();
  const uint64_t before = stream.handoff->pending.fetch_sub(1);
  // fetch_sub returns the earlier value: from 2 it gives 2 and nothing happens, from 1 it gives 1
  // and the close is spawned, as a destructor cannot await. close_abandoned_peer checks both
  // conditions again under the registry lock.
  if (before == 1 && !stream.handoff->claimed.load()) {
    if (auto runtime = io_runtime()) asio::co_spawn(runtime->executor(), close_abandoned_peer(stream), pvk_common::log::Detached{});
  }
}

}  // namespace

PeerHandoff& PeerHandoff::operator=(PeerHandoff&& o) noexcept {
  if (this != &o) {
    release_handoff(stream_);
    // A moved-from optional would still hold a value, so the exchange empties `o` and its
    // destructor releases nothing.
    stream_ = std::exchange(o.stream_, std::nullopt);
  }
  return *this;
}

PeerHandoff::~PeerHandoff() { release_handoff(stream_); }

}  // namespace pvk_common::webrtc
