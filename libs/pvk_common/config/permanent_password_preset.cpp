// The permanent password as the preset settings and the option layers shape it.
#include <sodium.h>

#include "libs/pvk_common/base/secret.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/config/password_security.h"
#include "libs/pvk_common/config/permanent_password.h"
#include "libs/pvk_common/config/store_internal.h"
#include "libs/pvk_common/log/log.h"

namespace pvk_common::config {

namespace {
constexpr const char* kTarget = "pvk_common::config";
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
}  // namespace

namespace {

// A preset password given as a hash: the preset salt is set and the password is
// "00" followed by Base64 of exactly 32 bytes.
std::optional<PasswordHash> preset_hash(const std::string& password, const std::string& salt) {
  // Without a preset salt the preset password is plain text, even when it starts with "00", so
  // nothing is decoded then.
  if (password.empty() || salt.empty()) return std::nullopt;
  return permanent_password::decode_hash_text(password);
}

}  // namespace


// Turns the password into the "01" hash form, or into an empty text to clear it. True also covers
// the cases where nothing had to change; false means that changes are disabled or that the
// encryption failed.
bool Config::set_permanent_password(std::string_view password) {
  if (change_permanent_password_disabled()) return false;
  auto [preset_pw, preset_salt] = preset_password_and_salt();
  if (!password.empty() && !preset_pw.empty()) {
    bool matches = false;
    if (preset_salt.empty()) {
      matches = password == preset_pw;
    } else if (auto h = preset_hash(preset_pw, preset_salt)) {
      PasswordHash mine = password_hash(password, preset_salt);
      matches = sodium_memcmp(mine.data(), h->data(), h->size()) == 0;
    }
    if (matches) {
      auto& c = store_internal::config_cache();
      // This shared lock ends with the block, before the unique lock below is taken on the same
      // mutex; holding both in one thread would deadlock. If a password is already stored, control
      // falls through and the new hash replaces it.
      std::shared_lock lock(c.mu);
      if (c.value.password.empty()) return true;  // the preset already applies
    }
  }
  auto& c = store_internal::config_cache();
  std::unique_lock lock(c.mu);
  std::string storage;
  if (!password.empty()) {
    // The salt must be filled before hashing, because the hash can only be checked with the same
    // salt. Clearing the password leaves the salt as it is.
    if (c.value.salt.empty()) c.value.salt = random_string(kSaltLength, kRandomAlphabet);
    PasswordHash h = password_hash(password, c.value.salt);
    std::string inner = "00" + password_security::base64_encode(h);
    pvk_common::wipe(h);
    auto blob = symmetric_crypt(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(inner.data()), inner.size()), true);
    if (!blob) {
      QX_ERROR(kTarget, "Failed to compute permanent password storage; refusing update");
      return false;
    }
    storage = "01" + password_security::base64_encode(*blob);
  }
  // Clearing when nothing is stored ends here, without a write.
  if (storage == c.value.password) return true;
  c.value.password = std::move(storage);
  (void)store(c.value);
  return true;
}

EffectiveHash effective_permanent_password_hash(std::string_view storage_in, std::string_view salt,
                                                bool decrypt_older_form) {
  auto [preset_pw, preset_salt] = preset_password_and_salt();
  if (!preset_pw.empty() && preset_salt.empty()) {
    // The `salt` argument plays no part for a plain preset; the salt returned has to be the one
    // just hashed with.
    std::string s = permanent_password::effective_salt();
    return {password_hash(preset_pw, s), s};
  }
  if (auto h = preset_hash(preset_pw, preset_salt)) return {*h, preset_salt};
  std::string storage(storage_in);
  if (decrypt_older_form && starts_with(storage, "00")) {
    auto d = password_security::decrypt_versioned_str(storage, "00");
    // A text that fails to decrypt keeps its "00" marker and is left to the usability check below.
    if (d.decrypted) storage = std::move(d.text);
  }
  if (!storage.empty() && permanent_password::is_usable_storage(storage, !salt.empty())) {
    auto h = permanent_password::decode_hash_storage(storage);
    // Usable but not in hash form means plain, so it is hashed now: "plain" with an empty salt
    // gives the SHA-256 of "plain" alone.
    return {h ? *h : password_hash(storage, salt), std::string(salt)};
  }
  return {std::nullopt, std::string(salt)};
}

}  // namespace pvk_common::config

namespace pvk_common::config::permanent_password {

bool is_preset() {
  auto [pw, salt] = preset_password_and_salt();
  // With a preset salt the password must be a hash text; "not a hash" plus a salt is no preset,
  // and the stored password decides.
  return !pw.empty() && (salt.empty() || decode_hash_text(pw).has_value());
}

bool is_set() {
  if (is_preset()) return true;
  auto [storage, salt] = Config::get_password_storage_and_salt();
  return !storage.empty() && is_usable_storage(storage, !salt.empty());
}

std::string effective_salt() {
  auto [pw, preset_salt] = preset_password_and_salt();
  if (!pw.empty()) {
    if (preset_salt.empty()) return Config::get_salt();
    if (preset_hash(pw, preset_salt)) return preset_salt;
  }
  auto [storage, salt] = Config::get_password_storage_and_salt();
  // A stored password outranks a preset that is incomplete or malformed; if it is unusable there
  // is no salt to offer.
  if (!storage.empty()) return is_usable_storage(storage, !salt.empty()) ? Config::get_salt() : std::string();
  if (preset_salt.empty()) return Config::get_salt();
  if (preset_hash(pw, preset_salt)) return preset_salt;
  return {};
}

}  // namespace pvk_common::config::permanent_password
