#include "src/trusted_devices/reconcile.h"

#include <sodium.h>

#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/config/permanent_password.h"
#include "libs/pvk_common/config/trusted_fields.h"
#include "libs/pvk_common/log/throttle.h"
#include "src/trusted_devices/auth.h"
#include "src/trusted_devices/storage.h"

namespace libquendrix::trusted_devices {

namespace pcfg = pvk_common::config;

namespace {

// A stored grant set, or else a stored older list.
Result<bool> grants_present() {
  auto has = pcfg::has_trusted_device_grants();
  if (!has) return has;
  if (*has) return true;
  auto fields = pcfg::read_trusted_device_fields();
  if (!fields) return std::move(fields).error();
  return !fields->legacy.empty();
}

// While grants are stored, a change is made only when they can be bound to the
// settings again afterwards, i.e. when the settings are readable and in sync now.
Status precheck() {
  bool present = false;
  {
    auto guard = storage::lock_storage();
    if (!guard) return std::move(guard).error();
    auto p = grants_present();
    if (!p) return std::move(p).error();
    present = *p;
  }
  if (present) {
    auto s = current_auth_settings();
    if (!s) return std::move(s).error();
  }
  return pvk_common::ok();
}

// Revocation around `change` (storage lock held, grants present): an empty set
// without a scope is stored first, the change made, then the empty set bound to
// the new settings' scope. `change` returns the change's own status.
template <class Change>
Status revoke_around(Change&& change) {
  Grants g;
  Status st = g.reset(std::nullopt);
  if (!st) return st;
  st = storage::store_grants(g);
  if (!st) return st;

  Status changed = change();

  auto settings = current_auth_settings();
  if (!settings) return changed.ok() ? std::move(settings).error() : changed;
  st = g.reset(settings->scope);
  if (st) st = storage::store_grants(g);
  if (!changed) return changed;
  return st;
}

// Runs `change` under the storage lock, revoking around it when grants are present.
template <class Change>
Status locked_change(Change&& change) {
  auto guard = storage::lock_storage();
  if (!guard) return std::move(guard).error();
  auto present = grants_present();
  if (!present) return std::move(present).error();
  if (*present) return revoke_around(change);
  return change();
}

bool same_scope(const std::optional<Bytes32>& a, const Bytes32& b) {
  return a && sodium_memcmp(a->data(), b.data(), b.size()) == 0;
}

}  // namespace

Status apply_config_push(pcfg::Config config, pcfg::Config2 config2) {
  auto guard = storage::lock_storage();
  if (!guard) return std::move(guard).error();
  // The record goes to the store whole; only the grant fields are needed after it.
  std::optional<pcfg::TomlValue> grants;
  if (config2.trusted_devices_v2) grants.emplace(*config2.trusted_devices_v2);
  std::string legacy = config2.trusted_devices;
  auto set1 = pcfg::Config::set(std::move(config));
  auto set2 = pcfg::Config2::set(std::move(config2));
  // A push whose files could not be written is not reported as success, and the
  // grant fields are not bound to settings that are not on disk.
  if (!set1) return std::move(set1).error();
  if (!set2) return std::move(set2).error();
  auto settings = current_auth_settings();
  if (!settings) return std::move(settings).error();
  return pcfg::store_trusted_device_fields(std::move(grants), std::move(legacy));
}

Result<bool> set_permanent_password_task(std::string password, bool would_change) {
  if (would_change) {
    Status st = precheck();
    if (!st) return std::move(st).error();
  }
  if (!permanent_password_would_change(password)) return pcfg::Config::set_permanent_password(password);
  bool flag = false;
  Status st = locked_change([&]() -> Status {
    flag = pcfg::Config::set_permanent_password(password);
    return pvk_common::ok();
  });
  if (!st) return std::move(st).error();
  return flag;
}

Status set_salt_task(std::string salt, bool salt_differs) {
  if (salt_differs) {
    Status st = precheck();
    if (!st) return st;
  }
  if (pcfg::Config::get_password_storage_and_salt().second == salt) {
    pcfg::Config::set_salt(std::move(salt));
    return pvk_common::ok();
  }
  // A salt the store refuses still leaves the grants revoked and bound to the
  // unchanged scope.
  return locked_change([&]() -> Status {
    pcfg::Config::set_salt(salt);
    return pvk_common::ok();
  });
}

bool permanent_password_would_change(std::string_view password) {
  if (pcfg::change_permanent_password_disabled()) return false;
  auto [stored, salt] = pcfg::Config::get_password_storage_and_salt();
  if (password.empty()) return !stored.empty();
  if (!stored.empty()) return true;
  auto eff = pcfg::effective_permanent_password_hash("", salt, false);
  if (!eff.hash) return true;
  const pcfg::PasswordHash h = pcfg::password_hash(password, eff.salt);
  return sodium_memcmp(h.data(), eff.hash->data(), h.size()) != 0;
}

namespace policy {

Status apply_options_change(OptionMap options, bool trust_change) {
  if (trust_change) {
    Status st = precheck();
    if (!st) return st;
  }
  const OptionMap next = config::effective_options(options);
  const OptionMap current = pcfg::Config::get_options();

  if (trust_settings_changed(current, next))
    return locked_change([&] { return pcfg::Config::set_options(options); });

  const uint32_t days = expiration_days(next);
  if (expiration_days(current) == days) return pcfg::Config::set_options(std::move(options));

  auto guard = storage::lock_storage();
  if (!guard) return std::move(guard).error();
  auto present = grants_present();
  if (!present) return std::move(present).error();
  if (!*present) return pcfg::Config::set_options(std::move(options));

  const int64_t now = now_millis();
  auto settings = current_auth_settings();
  if (!settings) return std::move(settings).error();
  auto grants = storage::load_grants();
  if (!grants) return std::move(grants).error();
  if (!same_scope(grants->scope, settings->scope)) {
    QX_WARN_THROTTLED(30, "libquendrix::trusted_devices::policy",
                      "Trusted-device grants remain out of sync; applying options without changing those grants");
    return pcfg::Config::set_options(std::move(options));
  }
  grants->redate(days, now);
  Status st = storage::store_grants(*grants);
  if (!st) return st;
  return pcfg::Config::set_options(std::move(options));
}

}  // namespace policy

}  // namespace libquendrix::trusted_devices
