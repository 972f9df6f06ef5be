/*
 * Handles the permanent password record: hashing, the salt, and recognising which form a stored
 * value has. A hashed password is nested: SHA-256 digest, then "00" with Base64, then encrypted,
 * then "01" with Base64; the decode functions undo these layers from the outside in. Older "00"
 * encrypted text and plain passwords are accepted as well. The salt lives in the shared config
 * cache, and because the digest depends on it, set_salt looks at the stored password before
 * changing it.
 */
#include "libs/pvk_common/config/permanent_password.h"

#include <sodium.h>

#include "libs/pvk_common/base/secret.h"
#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/password_security.h"
#include "libs/pvk_common/config/store_internal.h"
#include "libs/pvk_common/log/log.h"

namespace pvk_common::config {

namespace {

constexpr const char* kTarget = "pvk_common::config";
constexpr const char* kStorageTarget = "pvk_common::config::permanent_password";
constexpr std::string_view kInvalidHashStorage = "Invalid permanent password encrypted hash storage";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// Digest of the password bytes followed directly by the salt bytes. The order is part of the
// stored format: swapping the two updates would make existing hashes stop matching.
PasswordHash password_hash(std::string_view password, std::string_view salt) {
  if (sodium_init() < 0) std::abort();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(password.data()), password.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  PasswordHash out;
  crypto_hash_sha256_final(&st, out.data());
  // The hash state still buffers input bytes, the password among them, so it is cleared before
  // returning.
  pvk_common::wipe_bytes(&st, sizeof st);
  return out;
}

std::string random_string(size_t length, std::string_view alphabet) {
  // An empty alphabet would mean a remainder by zero below.
  if (sodium_init() < 0 || alphabet.empty()) std::abort();
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    uint64_t r;
    randombytes_buf(&r, sizeof r);
    out.push_back(alphabet[r % alphabet.size()]);
  }
  return out;
}

namespace {

// Whether `storage` lets the salt change: empty, one byte, an "00" text that
// decrypts, or plain text (no "01" prefix and not looking encrypted).
bool salt_change_allowed(const std::string& storage) {
  if (storage.size() <= 1) return true;
  if (starts_with(storage, "00")) {
    auto d = password_security::decrypt_versioned_str(storage, "00");
    return d.decrypted || !password_security::looks_encrypted(storage);
  }
  // The "01" prefix alone decides here; nothing is decrypted.
  return !starts_with(storage, "01");
}

}  // namespace

std::pair<std::string, std::string> Config::get_password_storage_and_salt() {
  auto& c = store_internal::config_cache();
  // One lock covers both reads, so the password and the salt belong to the same state of the
  // record.
  std::shared_lock lock(c.mu);
  return {c.value.password, c.value.salt};
}

std::string Config::get_salt() {
  {
    // The shared lock must end with this block: set_salt takes the same mutex exclusively, and
    // calling it with the lock held would deadlock.
    auto& c = store_internal::config_cache();
    std::shared_lock lock(c.mu);
    if (!c.value.salt.empty()) return c.value.salt;
  }
  std::string salt = random_string(kSaltLength, kRandomAlphabet);
  set_salt(salt);
  return salt;
}

void Config::set_salt(std::string salt) {
  auto& c = store_internal::config_cache();
  std::unique_lock lock(c.mu);
  if (c.value.salt == salt) return;
  // A stored hash was computed with the present salt and could not be matched with another one. An
  // empty salt is the exception: there is nothing to lose, so the new one is accepted with a
  // warning.
  if (!salt_change_allowed(c.value.password)) {
    if (!c.value.salt.empty()) {
      QX_ERROR(kTarget, "Refusing to set salt because permanent password is hashed");
      return;
    }
    QX_WARN(kTarget, "Salt is empty but permanent password is hashed and salt is empty");
  }
  // Changed and stored under the same exclusive lock, so no other writer can come between the
  // cache update and the save.
  c.value.salt = std::move(salt);
  (void)store(c.value);
}

}  // namespace pvk_common::config

namespace pvk_common::config::permanent_password {

// Here "00" precedes Base64 of a bare 32-byte digest, not of an encrypted blob as in
// password_security. A valid text is 2 + 44 = 46 characters long.
std::optional<PasswordHash> decode_hash_text(std::string_view text) {
  if (text.size() < 2 || !starts_with(text, "00")) return std::nullopt;
  auto raw = password_security::base64_decode(text.substr(2));
  if (!raw || raw->size() != 32) return std::nullopt;
  PasswordHash out;
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

// Removes the outer layer only. The text inside is not checked to be a hash, and on failure the
// input comes back with `decrypted` false, so callers must test the flag before using the text.
Opened open_current_storage(std::string_view storage) {
  if (storage.size() >= 3 && starts_with(storage, "01")) {
    if (auto raw = password_security::base64_decode(storage.substr(2))) {
      if (auto plain = symmetric_crypt(*raw, false)) {
        Opened out{pvk_common::utf8_lossy(
                       std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size())),
                   true};
        pvk_common::wipe(*plain);
        return out;
      }
    }
  }
  return {std::string(storage), false};
}

// Gives a digest only when both layers open, so nullopt covers a plain password as well as a
// damaged hash.
std::optional<PasswordHash> decode_hash_storage(std::string_view storage) {
  if (storage.size() < 2 || !starts_with(storage, "01")) return std::nullopt;
  Opened opened = open_current_storage(storage);
  if (!opened.decrypted) return std::nullopt;
  return permanent_password::decode_hash_text(opened.text);
}

Status validate_storage(Config& record) {
  const std::string& pw = record.password;
  if (pw.size() <= 1) return ok();
  if (starts_with(pw, "00")) {
    auto d = password_security::decrypt_versioned_str(pw, "00");
    if (d.decrypted) {
      // The record is changed in place: an encrypted "00" password leaves validation as plaintext.
      // `pw` refers to this same string, so it must not be read as the stored text after this.
      record.password = std::move(d.text);
      return ok();
    }
    if (!password_security::looks_encrypted(pw)) return ok();
    return Error(std::string(kInvalidHashStorage));
  }
  Opened opened = open_current_storage(pw);
  if (!opened.decrypted) return ok();  // a plain password
  // Without its salt, a hash could not be compared with a typed password.
  if (record.salt.empty()) return Error("Permanent password hash storage requires a non-empty salt");
  if (permanent_password::decode_hash_text(opened.text)) return ok();
  return Error(std::string(kInvalidHashStorage));
}

bool is_usable_storage(std::string_view storage, bool salt_present) {
  if (storage.empty()) return false;
  if (decode_hash_storage(storage)) return salt_present;
  // Reached when the hash could not be decoded. If the outer layer still opens, the content is
  // wrong rather than the key, and the value must not be treated as a plain password.
  if (storage.size() >= 2 && starts_with(storage, "01") && open_current_storage(storage).decrypted) {
    QX_ERROR(kStorageTarget, "Permanent password storage looks current but cannot be decoded as a hash");
    return false;
  }
  auto d = password_security::decrypt_versioned_str(storage, "00");
  // What remains after this test is "00" text that looks encrypted but did not open. Plain
  // passwords pass, including ones that merely begin with "00", because `store` is true for them.
  if (storage.size() == 1 || d.decrypted || d.store || !starts_with(storage, "00")) return true;
  QX_ERROR(kStorageTarget, "Permanent password storage looks encrypted but cannot be decrypted");
  return false;
}

}  // namespace pvk_common::config::permanent_password
