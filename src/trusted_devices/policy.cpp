/*
 * Answers policy questions from the option map handed in, keeping no copy of it. Every reading
 * goes through one lookup that tells an absent key from an empty value.
 */
#include "src/trusted_devices/policy.h"

#include <array>
#include <optional>
#include <string_view>

#include "libs/pvk_common/log/throttle.h"

namespace libquendrix::trusted_devices::policy {

namespace {

// The view points into the map, so it must not outlive the map or a change to that entry.
std::optional<std::string_view> lookup(const OptionMap& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace

// The expiration option is not compared: going from 7 to 30 days alone gives false.
bool trust_settings_changed(const OptionMap& before, const OptionMap& after) {
  for (const char* key : {kOptionTwoFactor, kOptionEnable}) {
    if (lookup(before, key) != lookup(after, key)) return true;
  }
  return false;
}

uint32_t expiration_days(const OptionMap& effective) {
  auto v = lookup(effective, kOptionExpiration);
  if (!v || v->empty()) return kDefaultExpirationDays;
  static constexpr std::array<std::pair<std::string_view, uint32_t>, 5> kAllowed = {
      {{"0", 0}, {"1", 1}, {"7", 7}, {"30", 30}, {"90", 90}}};
  // Compares text and parses no number, so "07" and " 7" fall through to the warning.
  for (const auto& [text, days] : kAllowed)
    if (*v == text) return days;
  QX_WARN_THROTTLED(30, "libquendrix::trusted_devices::policy",
                    "Invalid trusted-device expiration period; using the default of {} days", kDefaultExpirationDays);
  return kDefaultExpirationDays;
}

bool trusted_devices_enabled(const OptionMap& effective) {
  auto v = lookup(effective, kOptionEnable);
  return !(v && *v == "N");
}

bool two_factor_enabled(const OptionMap& effective) {
  auto v = lookup(effective, kOptionTwoFactor);
  return v && !v->empty();
}

}  // namespace libquendrix::trusted_devices::policy
