// The handlers that the set-up installs on a peer connection and its data
// channels, and the closes of peers that nobody uses any more.
//
// Each handler factory returns what the WebRTC stack calls: a function that
// makes one task per event. The tasks get their own copies of what the handler
// holds, so a handler replaced while its task runs leaves the task intact.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/log/throttle.h"
#include "libs/pvk_common/webrtc/async.h"
#include "libs/pvk_common/webrtc/stack.h"
#include "libs/pvk_common/webrtc/webrtc_stream.h"

namespace pvk_common::webrtc {

using OpenHandler = std::function<boost::asio::awaitable<void>()>;

// Connection state: tracks `disconnected`; on "failed" and "closed" closes the
// stream's state with that reason, closes the current channel and removes
// every registry entry of this peer connection.
PeerConnection::StateHandler on_peer_connection_state_change(std::shared_ptr<ChannelSlot> data_channel,
                                                             std::shared_ptr<std::atomic<bool>> disconnected,
                                                             std::weak_ptr<PeerConnection> peer_connection,
                                                             WatchSender<ChannelState> state_tx);

// What the answering side knows of the channels its peer opened.
struct RemoteChannels {
  std::atomic<bool> taken{false};
  // A peer may open hundreds of channels: their refusals are logged once per
  // 30 s for the connection, each line counting those it stands for.
  log::LogThrottle refusals{std::chrono::seconds(30)};
};

// Answering side: takes the first ordered, fully reliable channel the remote
// side opens into `data_channel`; refuses the others (closed once they open).
PeerConnection::DataChannelHandler on_data_channel(WatchSender<ChannelState> state_tx,
                                                   std::shared_ptr<ChannelSlot> data_channel,
                                                   std::shared_ptr<RemoteChannels> remote);

// A channel label as it is logged: its first 64 bytes at most (whole
// characters), escaped and quoted, with the full length when it was cut.
std::string label_for_log(std::string_view label);

// Open handlers: the offering side's "bootstrap" channel, the accepted remote
// channel, a refused remote channel.
OpenHandler on_local_channel_open(WatchSender<ChannelState> state_tx);
OpenHandler on_remote_channel_open(WatchSender<ChannelState> state_tx);
OpenHandler close_rejected_channel(std::shared_ptr<DataChannel> channel);

// Local candidates into the queue, as compact JSON; gathering complete (no
// candidate) lets the sender go, which closes the queue.
PeerConnection::CandidateHandler on_ice_candidate(std::optional<TextQueueSender> sender);

// {"candidate":"candidate:<attribute>","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null};
// fails when the attribute is not UTF-8.
Result<std::string> candidate_json(const IceCandidate& candidate);

// Closes the session's peer unless a set-up took it again meanwhile.
boost::asio::awaitable<void> close_abandoned_peer(WebRtcStream stream);

}  // namespace pvk_common::webrtc
