// The session descriptions of a data-channel-only peer connection: our own
// offer and answer text (one "m=application ... webrtc-datachannel" section),
// and a reader for the remote one, which is outside input: any text is read
// without a crash, within fixed bounds, and what matters is checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pvk_common/base/error.h"

namespace pvk_common::webrtc::native {

// The DTLS role an "a=setup" attribute asks for (RFC 5763, RFC 8842).
enum class Setup { ActPass, Active, Passive };

struct LocalDescription {
  uint64_t session_id = 0;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint;  // "AB:CD:..." (SHA-256)
  Setup setup = Setup::ActPass;
  std::string mid = "0";
  uint16_t sctp_port = 5000;
  uint64_t max_message_size = 0;
};

// The offer or answer text, every line ended by CR LF.
std::string write_description(const LocalDescription& local);

struct RemoteDescription {
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint_algorithm;       // lower case, "sha-256"
  std::vector<uint8_t> fingerprint;        // the digest's bytes
  Setup setup = Setup::ActPass;
  std::string mid;                         // of the data-channel section
  uint16_t sctp_port = 5000;
  uint64_t max_message_size = 65536;       // the default when the attribute is absent
  std::vector<std::string> candidates;     // "candidate:..." lines of the section
};

// Reads the first data-channel section (session-level ICE credentials,
// fingerprint and setup apply where the section has none). Fails on a text
// over the size bound, without such a section, without ICE credentials, or
// without a readable fingerprint.
Result<RemoteDescription> read_description(std::string_view sdp);

// "foundation component transport priority address port typ type ..." split
// at spaces (empty fields skipped); the "candidate:" prefix, in any case, is
// removed first.
std::vector<std::string_view> candidate_fields(std::string_view candidate);
std::string_view strip_candidate_prefix(std::string_view text);

// "AB:CD:..." of bytes.
std::string hex_colon(const uint8_t* data, size_t n);

}  // namespace pvk_common::webrtc::native
