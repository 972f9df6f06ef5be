/*
 * Builds a session's record of shared handles, owns the process-wide session map and closes peer
 * connections in the background. Both spawn functions look up the I/O runtime first, then start a
 * detached coroutine on its executor, so the caller gets no result back. The gate-holding form
 * wraps the plain close and carries a send permit through it.
 */
#include "libs/pvk_common/webrtc/webrtc_stream.h"

#include <boost/asio/co_spawn.hpp>

#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/webrtc/io_runtime.h"
#include "libs/pvk_common/log/detached.h"

namespace pvk_common::webrtc {

namespace asio = boost::asio;

WebRtcStream WebRtcStream::make(std::string session_key, std::shared_ptr<PeerConnection> peer_connection,
                                std::shared_ptr<ChannelSlot> data_channel, WatchReceiver<ChannelState> state_rx,
                                TextQueueReceiver local_candidates, std::string local_endpoint,
                                std::shared_ptr<std::atomic<bool>> disconnected, uint64_t timeout_ms,
                                bool relay_only) {
  // The channel slot and the disconnected flag come from the caller, so handlers holding the same
  // pointers act on this record too.
  return WebRtcStream{
      .session_key = std::move(session_key),
      .peer_connection = std::move(peer_connection),
      .data_channel = std::move(data_channel),
      .state_rx = std::move(state_rx),
      .local_candidates = std::make_shared<AsyncLocked<TextQueueReceiver>>(std::move(local_candidates)),
      .detached_channel = std::make_shared<AsyncLocked<std::shared_ptr<RawChannel>>>(),
      .send_gate = std::make_shared<AsyncSemaphore>(),
      .receive_state = std::make_shared<AsyncLocked<ReceiveState>>(),
      .shared_flag = std::make_shared<std::atomic<bool>>(false),
      .handoff = std::make_shared<HandoffState>(),
      .local_endpoint = std::make_shared<const std::string>(std::move(local_endpoint)),
      .bytes_received = std::make_shared<std::atomic<uint64_t>>(0),
      .disconnected = std::move(disconnected),
      .max_message_size = std::make_shared<std::atomic<uint64_t>>(kMaxMessageSize),
      .timeout_ms = timeout_ms,
      .relay_only = relay_only,
  };
}

AsyncLocked<SessionMap>& session_registry() {
  // Allocated on first use and never deleted, so the streams in the map are not torn down by
  // static destruction at exit.
  static auto* registry = new AsyncLocked<SessionMap>();
  return *registry;
}

// The pointer is taken by value: the coroutine's frame keeps the connection alive until the close
// ends.
asio::awaitable<void> close_peer_task(std::shared_ptr<PeerConnection> peer_connection) {
  Status closed = co_await peer_connection->close();
  if (!closed) QX_DEBUG(kLogTarget, "WebRTC close failed: {}", closed.error());
}

namespace {

asio::awaitable<void> close_holding_gate(std::shared_ptr<PeerConnection> peer_connection, SemaphorePermit permit) {
  auto closing = close_peer_task(std::move(peer_connection));
  co_await std::move(closing);
  // Reached after a refused close as well, because close_peer_task logs the error status and
  // returns normally.
  permit.release();
}

}  // namespace

void spawn_close(std::shared_ptr<PeerConnection> peer_connection) {
  auto runtime = io_runtime();
  if (!runtime) return;
  asio::co_spawn(runtime->executor(), close_peer_task(std::move(peer_connection)), pvk_common::log::Detached{});
}

void spawn_close_holding_gate(std::shared_ptr<PeerConnection> peer_connection, SemaphorePermit permit) {
  auto runtime = io_runtime();
  if (!runtime) {
    permit.release();
    return;
  }
  // The permit moves into the coroutine's frame during this call, so the gate is already taken
  // while the close waits for a free worker.
  asio::co_spawn(runtime->executor(), close_holding_gate(std::move(peer_connection), std::move(permit)),
                 pvk_common::log::Detached{});
}

}  // namespace pvk_common::webrtc
