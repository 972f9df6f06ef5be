// The signed release metadata: the two sidecar files of a release, the
// detached Ed25519 signature over the metadata, and the one artifact that fits
// this machine, with every member checked against what the update URL promised.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pvk_common/base/error.h"
#include "libs/sys/replaceable.h"

namespace libquendrix::updater {

struct UpdateSignature {
  uint32_t schema_version = 0;
  std::string algorithm;
  std::string key_id;
  std::string signature;
};

struct UpdateArtifact {
  std::string platform;
  std::string arch;
  std::string format;
  std::string url;
  std::string file_name;
  uint64_t size = 0;
  std::string sha256;
};

struct UpdateMetadata {
  uint32_t schema_version = 0;
  std::string app;
  std::string package_id;
  std::string version;
  std::string release_id;
  std::string published_at;
  std::string signature_key_id;
  std::vector<UpdateArtifact> artifacts;
};

struct TrustedUpdateKey {
  std::string key_id;
  std::string algorithm;
  std::array<uint8_t, 32> public_key{};
};

struct UpdateVerificationPolicy {
  std::string expected_version;
  std::string release_id;
  std::string platform;
  std::string arch;
  std::string format;
  std::string allowed_package_id = "quendrix";
  std::vector<TrustedUpdateKey> trusted_keys;
  std::optional<std::string> release_prefix;
};

struct VerifiedUpdate {
  std::string version;
  std::string url;
  std::string file_name;
  std::string sha256;
  uint64_t size = 0;
};

// The records from JSON text: an object (members in any order, others ignored,
// none twice, all present) or an array of the members in order; white space
// around the value only.
pvk_common::Result<UpdateSignature> parse_update_signature(std::string_view text);
pvk_common::Result<UpdateMetadata> parse_update_metadata(std::string_view text);

// What the verification takes from the process; tests replace it through
// update_hash_env().
struct UpdateHashEnv {
  // The keys a release's metadata may be signed with: the release signer's.
  std::vector<TrustedUpdateKey> trusted_keys = {
      {"2026-ed25519-main", "ed25519",
       {0x08, 0x55, 0xf3, 0x78, 0x87, 0x65, 0x8f, 0x96, 0xd1, 0x2a, 0x88, 0x33, 0x20, 0xc1, 0x9e, 0x23,
        0xe4, 0xa6, 0xc1, 0xb6, 0xa1, 0x10, 0x78, 0x3e, 0x1e, 0xed, 0xcc, 0xba, 0xea, 0xbd, 0x86, 0xf9}}};
};
sys::Replaceable<UpdateHashEnv>& update_hash_env();

// The trusted keys in use.
std::vector<TrustedUpdateKey> trusted_update_keys();

namespace update_hash {

// The largest sidecar body.
inline constexpr size_t kMaxSidecarBytes = 1'048'576;

// A sidecar's body through the strict HTTPS client, 30 s at most, refused when
// larger than 1,048,576 bytes.
pvk_common::Result<std::string> download_metadata_sidecar(std::string_view url);
pvk_common::Result<VerifiedUpdate> verify_update_metadata(std::string_view metadata, std::string_view signature,
                                                          const UpdateVerificationPolicy& policy);
pvk_common::Result<UpdateArtifact> select_artifact(const std::vector<UpdateArtifact>& artifacts,
                                                   std::string_view platform, std::string_view arch,
                                                   std::string_view format);
pvk_common::Status validate_artifact(const UpdateArtifact& artifact, const std::optional<std::string>& release_prefix);

}  // namespace update_hash

// The verified artifact of the release the update URL names.
pvk_common::Result<VerifiedUpdate> fetch_verified_update(std::string_view update_url, std::string_view platform,
                                                         std::string_view arch, std::string_view format);

}  // namespace libquendrix::updater
