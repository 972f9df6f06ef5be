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
#include "libs/pvk_common/webrtc/native/fingerprint.h"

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
  // Every "a=fingerprint" line of a usable hash function, in the order written
  // (the section's lines, or the session's where the section has none).
  std::vector<Fingerprint> fingerprints;
  // The first of them with the strongest hash function: what a later
  // description must repeat.
  std::string fingerprint_algorithm;       // lower case, "sha-256"
  std::vector<uint8_t> fingerprint;        // the digest's bytes
  Setup setup = Setup::ActPass;
  std::string mid;                         // of the data-channel section
  uint16_t sctp_port = 5000;
  uint64_t max_message_size = 65536;       // the default when the attribute is absent
  std::vector<std::string> candidates;     // "candidate:..." lines of the section
};

// Reads the first data-channel section (session-level ICE credentials,
// fingerprints and setup apply where the section has none). Fingerprint lines
// of other hash functions than sha-1 to sha-512 are skipped. Fails on a text
// over the size bound, without such a section, without ICE credentials,
// without a fingerprint of those hash functions, with an unreadable one, or
// with more fingerprint lines than a peer has reason to write.
Result<RemoteDescription> read_description(std::string_view sdp);

// "foundation component transport priority address port typ type ..." split
// at spaces (empty fields skipped); the "candidate:" prefix, in any case, is
// removed first.
std::vector<std::string_view> candidate_fields(std::string_view candidate);
std::string_view strip_candidate_prefix(std::string_view text);

// "AB:CD:..." of bytes.
std::string hex_colon(const uint8_t* data, size_t n);

}  // namespace pvk_common::webrtc::native
