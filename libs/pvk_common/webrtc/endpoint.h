// The "webrtc://" endpoint text that carries one side's session description to
// the other side, and the session key that names a WebRTC session on both ends.
//
// Endpoint: "webrtc://" + standard padded Base64 of a compact JSON object
// {"ice_policy":"all","sdp":...,"type":...} with its members in name order;
// "ice_policy" is written only by a side that is not relay-only, and readers
// ignore it. The SDP travels without candidate lines, every line ended by CR LF.
//
// Session key: the value of the offer's "fingerprint" attribute, verbatim.
#pragma once

#include <string>
#include <string_view>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/webrtc/stack.h"

namespace pvk_common::webrtc {

inline constexpr std::string_view kEndpointPrefix = "webrtc://";

// The endpoint text for a description. Fails only when the SDP is not valid
// UTF-8 (a JSON string cannot carry it).
Result<std::string> encode_endpoint(const SessionDescription& description, bool relay_only);

// The JSON text an endpoint carries, not yet parsed; empty for exactly
// "webrtc://". Invalid-input errors: "Invalid WebRTC endpoint format",
// "Failed to decode Base64 SDP", "Failed to convert decoded bytes to UTF-8".
Result<std::string> decode_endpoint(std::string_view endpoint);

// Reads a decoded endpoint's JSON: one object with a "type" (one of the type
// names) and an "sdp" string, both required; other members are ignored.
Result<SessionDescription> read_session_description(std::string_view json_text);

// The first valued "fingerprint" attribute: at session level (the first one
// there decides), else in the "application" media sections in order. Fails
// with the SDP parser's error or "SDP fingerprint attribute not found".
Result<std::string> session_key_from_sdp(std::string_view sdp);

}  // namespace pvk_common::webrtc
