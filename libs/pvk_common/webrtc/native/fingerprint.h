// DTLS certificate fingerprints (RFC 8122 section 5): the hash functions a
// remote "a=fingerprint" line may use, and the check of a peer's certificate
// against the lines of a remote description.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pvk_common::webrtc::native {

// One "a=fingerprint" line of a usable hash function.
struct Fingerprint {
  std::string algorithm;        // lower case, "sha-256"
  std::vector<uint8_t> digest;  // the digest's bytes
  bool operator==(const Fingerprint&) const = default;
};

// The rank of a hash function usable for a fingerprint, named in lower case:
// 1 for sha-1 up to 5 for sha-512, higher is stronger. Nothing for any other
// name, md2 and md5 included: their collisions are practical.
std::optional<int> fingerprint_strength(std::string_view algorithm);

// Whether `cert` matches one of the fingerprints of the strongest hash function
// among `fingerprints`; the weaker ones play no part. False when none is usable.
bool certificate_matches(X509* cert, std::span<const Fingerprint> fingerprints);

}  // namespace pvk_common::webrtc::native
