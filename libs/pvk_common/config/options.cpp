/*
 * Resolves an option from the override layer, then the user's options in the cached Config2, then
 * the default layer. Single-key lookups hold all three locks together, in the order Config2,
 * override, default. Setters consult the layers first and release them, then take the Config2 lock
 * exclusively and commit an edited copy only if something changed. The UI side answers from a
 * snapshot of the merged options, which later changes do not reach until it is reset.
 */
#include "libs/pvk_common/config/options.h"

#include <mutex>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/store_internal.h"

namespace pvk_common::config {

std::optional<std::string> SettingsLayer::get(std::string_view key) const {
  std::shared_lock lock(mu_);
  // The map has no transparent hash, so the view must become a std::string for the lookup.
  auto it = map_.find(std::string(key));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

bool SettingsLayer::contains(std::string_view key) const {
  std::shared_lock lock(mu_);
  return map_.contains(std::string(key));
}

StringMap SettingsLayer::copy() const {
  std::shared_lock lock(mu_);
  return map_;
}

// Swaps the whole map: keys missing from the new one are gone, and locked readers see either the
// old content or the new, never a mix.
void SettingsLayer::replace(StringMap map) {
  std::unique_lock lock(mu_);
  map_ = std::move(map);
}

// Never destroyed, like the record caches: a runtime thread may still look up
// an option while the process exits and its statics are torn down.
#define QX_LAYER(name)                                  \
  SettingsLayer& name() {                               \
    static SettingsLayer& layer = *new SettingsLayer(); \
    return layer;                                       \
  }
// Each layer is built on its accessor's first call, which C++ makes thread-safe, and has its own
// lock.
QX_LAYER(override_settings)
QX_LAYER(default_settings)
QX_LAYER(builtin_settings)
QX_LAYER(preset_settings)
QX_LAYER(override_local_settings)
QX_LAYER(default_local_settings)
QX_LAYER(override_display_settings)
QX_LAYER(default_display_settings)
#undef QX_LAYER

std::optional<std::string> lookup_layered(const StringMap& first, const StringMap& second, const StringMap& third,
                                          std::string_view key) {
  const std::string k(key);
  for (const StringMap* m : {&first, &second, &third}) {
    auto it = m->find(k);
    if (it != m->end()) return it->second;
  }
  return std::nullopt;
}

// The caller must keep `stored` stable for the whole call; get_options_of does so by holding the
// Config2 lock.
StringMap layered_values(const StringMap& stored, std::initializer_list<std::string_view> keys) {
  // Lock order: override settings, then default settings (after Config2, if held).
  const auto& o = override_settings();
  std::shared_lock lo(o.mutex());
  const auto& d = default_settings();
  std::shared_lock ld(d.mutex());
  StringMap out;
  out.reserve(keys.size());
  for (std::string_view key : keys) {
    // An empty value counts as found. A key listed twice is harmless, as emplace keeps the first
    // entry.
    if (auto v = lookup_layered(o.map_locked(), stored, d.map_locked(), key)) out.emplace(key, std::move(*v));
  }
  return out;
}

// With a default of theme=light, "light" gives false and "dark" true. A key with neither override
// nor default is kept whatever its value, even an empty one.
bool should_keep_option(std::string_view key, std::string_view value) {
  if (override_settings().contains(key)) return false;
  auto d = default_settings().get(key);
  return !(d && *d == value);
}

namespace {
// An absent key gives false, so each of these switches is off unless the layer holds the exact
// text.
bool builtin_is(std::string_view key, std::string_view want) {
  auto v = builtin_settings().get(key);
  return v && *v == want;
}
}  // namespace

bool register_device_disabled() { return builtin_is("register-device", "N"); }
bool change_permanent_password_disabled() { return builtin_is("disable-change-permanent-password", "Y"); }
bool unlock_pin_disabled() { return builtin_is("disable-unlock-pin", "Y"); }

std::pair<std::string, std::string> preset_password_and_salt() {
  return {preset_settings().get("password").value_or(""), preset_settings().get("salt").value_or("")};
}

// Must not be called with the Config2 lock held, as std::shared_mutex is not recursive. An absent
// key and an empty value both come back as "".
std::string Config::get_option(std::string_view key) {
  // Lock order: Config2, then override settings, then default settings.
  auto& c2 = store_internal::config2_cache();
  std::shared_lock l2(c2.mu);
  const auto& o = override_settings();
  std::shared_lock lo(o.mutex());
  const auto& d = default_settings();
  std::shared_lock ld(d.mutex());
  return lookup_layered(o.map_locked(), c2.value.options, d.map_locked(), key).value_or("");
}

StringMap Config::get_options_of(std::initializer_list<std::string_view> keys) {
  auto& c2 = store_internal::config2_cache();
  std::shared_lock l2(c2.mu);
  return layered_values(c2.value.options, keys);
}

StringMap Config::get_options() {
  // Built from the lowest layer up, so each later insert_or_assign wins: default theme=light and
  // stored theme=dark give dark. The locks are taken one at a time here.
  StringMap out = default_settings().copy();
  {
    auto& c2 = store_internal::config2_cache();
    std::shared_lock l2(c2.mu);
    for (const auto& [k, v] : c2.value.options) out.insert_or_assign(k, v);
  }
  // The range-for keeps the temporary copy alive, so its values can be moved out without touching
  // the layer.
  for (auto& [k, v] : override_settings().copy()) out.insert_or_assign(k, std::move(v));
  return out;
}

Status Config::set_option(std::string_view key, std::string_view value) {
  // Decided before the Config2 lock: no map lock is held while taking it.
  const bool keep = should_keep_option(key, value);
  auto& c2 = store_internal::config2_cache();
  std::unique_lock lock(c2.mu);
  Config2 next = c2.value;
  auto& options = next.options;
  const std::string k(key);
  bool changed = false;
  if (keep && !value.empty()) {
    auto it = options.find(k);
    if (it == options.end() || it->second != value) {
      options.insert_or_assign(k, std::string(value));
      changed = true;
    }
  } else {
    // A refused or empty value also removes what was stored. With theme=dark stored and a default
    // of light, setting "light" erases the key and the default shows through.
    changed = options.erase(k) > 0;
  }
  if (!changed) return ok();
  return store_internal::commit_locked(c2, std::move(next));
}

Status Config::set_options(StringMap options) {
  // Replaces the user's whole map. Unlike set_option it keeps empty values, unless an override or
  // an equal default filters them out.
  std::erase_if(options, [](const auto& e) { return !should_keep_option(e.first, e.second); });
  auto& c2 = store_internal::config2_cache();
  std::unique_lock lock(c2.mu);
  if (c2.value.options == options) return ok();
  Config2 next = c2.value;
  next.options = std::move(options);
  return store_internal::commit_locked(c2, std::move(next));
}

}  // namespace pvk_common::config

namespace pvk_common::ui_interface {

namespace {
// The optional tells a snapshot not built yet from one that is built but empty.
struct Snapshot {
  std::mutex mu;
  std::optional<config::StringMap> map;
};
Snapshot& option_snapshot() {
  static Snapshot s;
  return s;
}
}  // namespace

std::string cached_option(std::string_view key) {
  std::mutex& mu = option_snapshot().mu;
  std::optional<config::StringMap>& snapshot = option_snapshot().map;
  // Call only with the mutex held and the snapshot present, since it dereferences the optional
  // unchecked.
  auto lookup = [&] {
    auto it = snapshot->find(std::string(key));
    return it == snapshot->end() ? std::string() : it->second;
  };
  {
    std::lock_guard lock(mu);
    if (snapshot) return lookup();
  }
  // Built outside the snapshot's mutex, which stays independent of every other lock;
  // the first snapshot to land is the one kept.
  auto built = config::Config::get_options();
  std::lock_guard lock(mu);
  if (!snapshot) snapshot = std::move(built);
  return lookup();
}

void reset_option_snapshot() {
  std::lock_guard lock(option_snapshot().mu);
  option_snapshot().map.reset();
}

}  // namespace pvk_common::ui_interface
