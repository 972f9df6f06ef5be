// Trusted-device policy: how the three governing options are read, when an option
// change invalidates every grant, and the expiry period.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "libs/pvk_common/base/error.h"

namespace libquendrix::trusted_devices {

using OptionMap = std::unordered_map<std::string, std::string>;

inline constexpr const char* kOptionEnable = "enable-trusted-devices";
inline constexpr const char* kOptionTwoFactor = "2fa";
inline constexpr const char* kOptionExpiration = "trusted-device-expiration-days";
inline constexpr uint32_t kDefaultExpirationDays = 90;

namespace config {
// The default settings, then `options`, then the override settings: the layering
// of the stored options applied to a map that is not stored (yet).
OptionMap effective_options(OptionMap options);
}  // namespace config

namespace policy {

// True when "2fa" or "enable-trusted-devices" differ (an absent key differs from
// an empty value).
bool trust_settings_changed(const OptionMap& before, const OptionMap& after);

// "0", "1", "7", "30" or "90"; an absent or empty value gives 90 silently, any
// other value 90 with a throttled warning.
uint32_t expiration_days(const OptionMap& effective);

// Off only for exactly "N".
bool trusted_devices_enabled(const OptionMap& effective);
// Set up when "2fa" is not empty.
bool two_factor_enabled(const OptionMap& effective);

}  // namespace policy
}  // namespace libquendrix::trusted_devices
