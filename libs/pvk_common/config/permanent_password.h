// The permanent password: its stored forms, the salt, and the checks run on them.
//
// Stored forms of Config::password:
//   ""                 no permanent password
//   "01" + Base64(blob of ("00" + Base64(SHA-256(password + salt))))   hash form, 118 chars
//   "00" + Base64(blob of the plain password)                         encrypted plain (files)
//   anything else      plain (memory; older files)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/pvk_common/base/error.h"

namespace pvk_common::config {

struct Config;

// Alphabet of salts and random texts: digits 2-9 and lower-case letters without l, o.
inline constexpr std::string_view kRandomAlphabet = "23456789abcdefghijkmnpqrstuvwxyz";
inline constexpr size_t kSaltLength = 32;

using PasswordHash = std::array<uint8_t, 32>;

// SHA-256 of the password bytes followed by the salt bytes.
PasswordHash password_hash(std::string_view password, std::string_view salt);

// `length` characters of `alphabet`, each picked by a 64-bit CSPRNG value modulo its size.
std::string random_string(size_t length, std::string_view alphabet);

struct EffectiveHash {
  std::optional<PasswordHash> hash;
  std::string salt;
};

// The hash a password attempt is compared with, and the salt that goes with it
// (preset first, then the stored form).
EffectiveHash effective_permanent_password_hash(std::string_view storage, std::string_view salt,
                                                bool decrypt_older_form);

}  // namespace pvk_common::config

namespace pvk_common::config::permanent_password {

struct Opened {
  std::string text;  // plaintext on success, the input otherwise
  bool decrypted = false;
};

// Opens a "01" text (at least three bytes). Not decrypted: the text unchanged.
Opened open_current_storage(std::string_view storage);

// "00" followed by Base64 of exactly 32 bytes: those bytes (the inner hash text,
// and a preset password given as a hash).
std::optional<PasswordHash> decode_hash_text(std::string_view text);

// The 32 hash bytes of a hash-form storage text, or nullopt.
std::optional<PasswordHash> decode_hash_storage(std::string_view storage);

// Checks the record's password storage (and whether its salt is empty). An "00"
// text that decrypts is replaced by its plaintext. Errors:
// "Invalid permanent password encrypted hash storage",
// "Permanent password hash storage requires a non-empty salt".
Status validate_storage(Config& record);

bool is_usable_storage(std::string_view storage, bool salt_present);

// Preset settings "password" and "salt".
bool is_preset();
bool is_set();
std::string effective_salt();

}  // namespace pvk_common::config::permanent_password
