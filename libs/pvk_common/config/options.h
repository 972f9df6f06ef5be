// Option layers: the deployment's override and default settings around the user's
// options (the options map of Config2), the built-in client settings, the preset
// credentials, and the option snapshot.
#pragma once

#include <initializer_list>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace pvk_common::config {

using StringMap = std::unordered_map<std::string, std::string>;

// A process-wide text map behind its own read-write lock. The custom-client loader
// fills the layers once at start-up (replace); afterwards they are only read.
class SettingsLayer {
 public:
  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  StringMap copy() const;
  void replace(StringMap map);

  // For lookups that hold several locks in the documented order.
  std::shared_mutex& mutex() const { return mu_; }
  const StringMap& map_locked() const { return map_; }
  // For the custom-client loader, which fills several layers under their write locks.
  StringMap& map_locked_for_write() { return map_; }

 private:
  mutable std::shared_mutex mu_;
  StringMap map_;
};

SettingsLayer& override_settings();
SettingsLayer& default_settings();
SettingsLayer& builtin_settings();
SettingsLayer& preset_settings();
SettingsLayer& override_local_settings();
SettingsLayer& default_local_settings();
SettingsLayer& override_display_settings();
SettingsLayer& default_display_settings();

// The first of the three maps that holds the key gives the value (an empty value is
// a hit too).
std::optional<std::string> lookup_layered(const StringMap& first, const StringMap& second, const StringMap& third,
                                          std::string_view key);

// The effective values of `keys` over the user's options `stored`: override
// settings, then `stored`, then default settings; a key none holds is left out.
StringMap layered_values(const StringMap& stored, std::initializer_list<std::string_view> keys);

// False when an override fixes the key, or the default holds exactly this value.
bool should_keep_option(std::string_view key, std::string_view value);

// Built-in client settings, compared exactly ("N" / "Y").
bool register_device_disabled();            // "register-device" is "N"
bool change_permanent_password_disabled();  // "disable-change-permanent-password" is "Y"
bool unlock_pin_disabled();                 // "disable-unlock-pin" is "Y"

// The preset "password" and "salt", each empty when absent.
std::pair<std::string, std::string> preset_password_and_salt();

}  // namespace pvk_common::config

namespace pvk_common::ui_interface {

// The value from the option snapshot (the effective options at its first use, never
// refreshed), empty when absent.
std::string cached_option(std::string_view key);

// Drops the snapshot so the next lookup builds it again (tests).
void reset_option_snapshot();

}  // namespace pvk_common::ui_interface
