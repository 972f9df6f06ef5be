// The WebRTC stack of our own: peer connections with data channels only, on
// libnice (ICE), OpenSSL (DTLS 1.2) and usrsctp (SCTP), all driven by one GLib
// thread of the process. None of those libraries' headers is seen here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "libs/pvk_common/webrtc/stack.h"

namespace pvk_common::webrtc::native {

// A new stack; the GLib thread and usrsctp start once per process, on the
// first peer connection.
std::shared_ptr<Stack> make_stack();

// Waits until every peer connection made so far has been released and its
// ICE agent, DTLS session and SCTP socket freed; false when that takes longer
// than `limit` (tests).
bool wait_until_released(std::chrono::milliseconds limit);
// The certificate the remote peer presented in the DTLS handshake (PEM), once
// DTLS has connected; `pc` must come from a stack of make_stack() (tests).
std::optional<std::string> peer_certificate_pem(PeerConnection& pc);
// The current congestion window of `pc`'s SCTP association in bytes, once the
// association is up (tests).
std::optional<uint32_t> congestion_window(PeerConnection& pc);

// How many data channels `pc` holds: its own, and those the peer opened that
// are not yet forgotten (tests).
size_t held_channels(PeerConnection& pc);

// Makes every path of the process lossy and slow at the boundary between SCTP
// and DTLS: each outgoing SCTP packet is dropped with probability `loss`, and
// the rest leave `delay` later. Zero and zero restore the plain path (tests and
// benchmarks).
void set_lossy_path(double loss, std::chrono::milliseconds delay);

}  // namespace pvk_common::webrtc::native
