// The WebRTC stack on GStreamer's webrtcbin: peer connections with data
// channels only. GStreamer stays behind this header.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "libs/pvk_common/webrtc/stack.h"

namespace pvk_common::webrtc::gst {

// A new stack; GStreamer is initialised once per process on first use (a
// missing plugin makes new_peer_connection fail).
std::shared_ptr<Stack> make_stack();

// Waits until every peer connection made so far has been released and its
// pipeline stopped and freed; false when that takes longer than `limit` (tests).
bool wait_until_released(std::chrono::milliseconds limit);
// The certificate the remote peer presented in the DTLS handshake (PEM), once
// DTLS has connected; `pc` must come from a stack of make_stack() (tests).
std::optional<std::string> peer_certificate_pem(PeerConnection& pc);

}  // namespace pvk_common::webrtc::gst
