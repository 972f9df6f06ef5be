// Stored secrets: the byte-level crypt under the machine key and the versioned
// text form ("00" followed by Base64 of an encrypted blob).
//
// Blob layout written: 0x01, a random 24-byte nonce, then libsodium's combined
// secret box (authenticator + ciphertext). Also read: a combined box made with the
// all-zero nonce (older files). The key is the machine identifier resized to 32
// bytes; decryption falls back to the device public key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pvk_common/base/error.h"

namespace pvk_common::config {

// Encrypts to the current layout, or decrypts either layout (machine key first,
// then the fallback key). A failure carries no message: callers decide what to say.
std::optional<std::vector<uint8_t>> symmetric_crypt(std::span<const uint8_t> data, bool encrypt);

}  // namespace pvk_common::config

namespace pvk_common::password_security {

// A secret longer than this (in Unicode scalar values) is not stored.
inline constexpr size_t kMaxSecretChars = 128;

// Standard Base64 with padding; decoding is strict (no skipped characters, the
// padding required, the whole input consumed).
std::string base64_encode(std::span<const uint8_t> data);
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

// More than two bytes, "00" prefix, and the rest decodes to at least 16 bytes.
bool looks_encrypted(std::string_view s);

struct Decrypted {
  std::string text;        // the plaintext (invalid UTF-8 replaced), or the input unchanged
  bool decrypted = false;  // the input was a "00" text that opened
  bool store = false;      // the caller should write the value (again) in encrypted form
};

// Every caller passes the version "00".
Decrypted decrypt_versioned_str(std::string_view s, std::string_view current_version);

// "00" + Base64 of the blob. The empty text stays empty; a text that already looks
// encrypted is returned unchanged (logged as "Duplicate encryption!"). A secret over
// kMaxSecretChars, or a failed encryption, is an error: nothing is ever returned in
// clear for storing, and the caller keeps its previously stored value.
Result<std::string> encrypt_versioned_str(std::string_view s);

// `stored` itself when it decrypts to exactly `plain` (the file stays byte for byte
// the same), otherwise encrypt_versioned_str(plain) with its errors.
Result<std::string> encrypt_unless_unchanged(std::string_view plain, std::string_view stored);

}  // namespace pvk_common::password_security
