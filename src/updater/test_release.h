// The release signer's side for tests (test code only): a fixed Ed25519 test
// key trusted by this process, detached signatures made independently with
// PyNaCl, and the SHA-256 digests the metadata names.
#pragma once

#include <openssl/sha.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>

#include <fmt/core.h>

#include "src/updater/update_hash.h"
#include "tests/support/support.h"

namespace libquendrix::updater::test_release {

inline const std::string kSeedHex(64, '7');  // 32 bytes of 0x77
inline constexpr const char* kKeyId = "test-key";

// Adds the test signer's public key to the trusted table, as "test-key".
inline void trust_test_signer() {
  std::array<uint8_t, 32> seed;
  seed.fill(0x77);
  std::array<uint8_t, 64> sk;
  TrustedUpdateKey key{kKeyId, "ed25519", {}};
  crypto_sign_seed_keypair(key.public_key.data(), sk.data(), seed.data());
  testing::add_trusted_update_key(key);
}

// The Base64 of the detached signature over the metadata, by PyNaCl.
inline std::string sign(const std::string& metadata, const std::string& seed_hex = kSeedHex) {
  return qx_test::run_process({"/usr/bin/python3", qx_test::data_path("update/sign.py").string(), seed_hex}, metadata)
      .out;
}

inline std::string sha256_hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace libquendrix::updater::test_release
