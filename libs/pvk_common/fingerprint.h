// The machine fingerprint: a fixed set of hardware and identity values, gathered
// once per process, and the bytes made from a chosen list of them (SHA-512 of all
// but the last 32 bytes, then those 32 bytes as two AES-128 blocks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pvk_common::fingerprint {

struct FingerprintInfo {
  std::string eol = "\n";
  std::string endianness = "LE";
  std::string brand;
  std::string speed_max;
  std::string cores;
  std::string physical_cores;
  std::string mem_total;
  std::string platform = "macos";
  std::string arch = "x86_64";
  std::string id;    // 16 characters, space padded
  std::string addr;  // 16 characters, '0' padded

  // The field a key names, or nullptr.
  const std::string* field(std::string_view key) const;
};

// The process-wide cache of fingerprints, keyed by a text its users choose.
std::optional<std::vector<uint8_t>> cached_fingerprint(std::string_view key);
void cache_fingerprint(std::string key, std::vector<uint8_t> fingerprint);

// 64 bytes when no known key is given (the digest of empty input), else 96 bytes.
std::vector<uint8_t> compute_fingerprint(const std::vector<std::string>& keys);

// --- the steps, for tests ---
// Reads the machine sources now; `device_id` is the id to describe.
FingerprintInfo gather_info(std::string_view device_id);
std::vector<uint8_t> compute_fingerprint(const FingerprintInfo& info, const std::vector<std::string>& keys);
std::vector<uint8_t> fingerprint_of_text(std::string_view text);
// The default route's hardware address as the system prints it, else the first
// non-zero six-byte link address in upper case; empty when there is none.
std::string find_mac_address();
// The id cut to 16 bytes (never inside a character), left-aligned in 16 characters.
std::string id_field(std::string_view id);
// The address without ':' left-aligned in 16 characters, padded with '0'.
std::string addr_field(std::string_view mac);

}  // namespace pvk_common::fingerprint
