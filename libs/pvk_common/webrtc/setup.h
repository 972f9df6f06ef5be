// The set-up of a WebRTC stream: a new peer connection with its handlers and
// its half of the offer/answer exchange, or a live session found again.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/webrtc/webrtc_stream.h"

namespace pvk_common::webrtc {

// A local endpoint longer than this may not reach a peer over UDP.
inline constexpr size_t kEndpointUdpBudget = 1024;
// ICE binding requests per candidate pair when a remote endpoint text is given.
inline constexpr uint16_t kMaxBindingRequests = 74;

// The set-up task, run on the WebRTC I/O runtime: returns once the local
// description is set (no waiting for candidates, ICE or the channel). The
// hand-off holds a stream whose `pending` count this set-up raised.
boost::asio::awaitable<Result<PeerHandoff>> setup_stream(std::string endpoint, uint64_t timeout_ms, bool relay_only);

// The answering side's channel until the remote side opens one: it belongs to
// no connection and never opens.
std::shared_ptr<DataChannel> make_placeholder_channel();

// Logs the warning for a local endpoint over the UDP budget; true when it did.
bool warn_if_over_udp_budget(const std::string& local_endpoint);

// Registers a new session under its registry key ("answer:" or "offer:" and
// its session key) and hands it out with one more hand-off pending. When a
// reusable session is registered there already (another set-up was first),
// that one is handed out instead and the new peer connection is closed in the
// background.
boost::asio::awaitable<PeerHandoff> register_session(WebRtcStream stream, bool answerer);

// Whether a registered session may be handed out again for `relay_only`: same
// relay_only, not abandoned, not disconnected, channel not closed.
bool is_reusable(const WebRtcStream& stream, bool relay_only);

}  // namespace pvk_common::webrtc
