// The authentication settings that grants are bound to, and their scope: the
// SHA-256 digest of a fixed JSON text of the permanent password hash, the salt,
// the two-factor setting and the feature switch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/trusted_devices/grants.h"
#include "src/trusted_devices/policy.h"

namespace libquendrix::trusted_devices {

struct AuthSettings {
  std::optional<Bytes32> password_hash;
  std::string salt;
  std::string two_factor;
  bool enabled = true;
  uint32_t expiration_days = kDefaultExpirationDays;
  Bytes32 scope{};
};

// The identity record's password fields, as the file or the memory holds them.
struct Password {
  std::string password;
  std::string salt;
};

// The settings record's options, as the file holds them.
struct Options {
  OptionMap options;
};

// `[hash-or-null,"salt","2fa",true|false]`, compact, with the grant JSON escaping.
std::string scope_text(const std::optional<Bytes32>& password_hash, std::string_view salt,
                       std::string_view two_factor, bool enabled);

// `effective`: the effective options, of which only "2fa",
// "enable-trusted-devices" and the expiry period are looked at. `stored_form`:
// the password text is as the identity file keeps it (an "00" text is decrypted
// first).
Result<AuthSettings> derive_auth_settings(Password password, const OptionMap& effective, bool stored_form);

// Reads the partial records from a configuration file's text (TOML); unknown keys
// are ignored, wrong types refused.
Result<Password> password_from_toml(std::string_view text);
Result<Options> options_from_toml(std::string_view text);

// Derives the settings from memory and from the configuration files and requires
// that both agree in scope and expiry period. Errors:
// "Open trusted-device authentication settings", "Read trusted-device
// authentication settings" (with causes), and "Trusted-device authentication
// settings are out of sync; reconnect after configuration sync".
Result<AuthSettings> current_auth_settings();

inline constexpr const char* kAuthOutOfSync =
    "Trusted-device authentication settings are out of sync; reconnect after configuration sync";

}  // namespace libquendrix::trusted_devices
