/*
 * Keeps the grant set as one encrypted text in the settings file and guards work on it with a
 * process-wide mutex. A set is written as JSON, sealed, Base64-encoded and prefixed with "00";
 * loading reverses this, and a text that fails a step is revoked. load_grants also merges an older
 * list, and load_grants_for_scope adds the scope check and pruning. The load and store functions
 * do not take the lock themselves, so callers hold a StorageGuard across the whole sequence.
 */
#include "src/trusted_devices/storage.h"

#include <sodium.h>

#include <atomic>

#include "libs/pvk_common/base/secret.h"
#include "libs/pvk_common/config/password_security.h"
#include "libs/pvk_common/config/trusted_fields.h"
#include "libs/pvk_common/log/throttle.h"
#include "src/trusted_devices/auth.h"
#include "src/trusted_devices/legacy.h"

namespace libquendrix::trusted_devices::storage {

namespace pcfg = pvk_common::config;
namespace ps = pvk_common::password_security;

namespace {

// Allocated once and never freed, so the mutex stays valid for threads still running while static
// objects are destroyed.
std::mutex& storage_mutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// A thread cannot fail while holding the lock without ending the process, so this
// is only ever set by tests.
std::atomic<bool> g_poisoned{false};

// A set without a scope matches nothing, so the empty set stored halfway through a revocation
// counts as out of sync.
bool same_scope(const std::optional<Bytes32>& a, const Bytes32& b) {
  return a && sodium_memcmp(a->data(), b.data(), b.size()) == 0;
}

// Decodes a stored grant set; the error is the message the revocation names.
Result<Grants> decode(const std::string& stored) {
  if (stored.size() < 2 || stored.compare(0, 2, "00") != 0) return Error("Invalid encrypted trusted-device grants");
  auto sealed = ps::base64_decode(std::string_view(stored).substr(2));
  if (!sealed) return Error("Invalid encrypted trusted-device grants");
  auto plain = pcfg::symmetric_crypt(*sealed, false);
  if (!plain) return Error("Could not decrypt trusted-device grants");
  auto g = Grants::from_json(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  // Wiped before the parse result is checked, so the decrypted text is cleared on failure too.
  pvk_common::wipe(*plain);
  if (!g) return Error("Invalid trusted-device grants");
  return g;
}

}  // namespace

Result<StorageGuard> lock_storage() {
  std::unique_lock lock(storage_mutex());
  if (g_poisoned.load()) {
    lock.unlock();
    return Error("Trusted-device storage lock is poisoned");
  }
  return StorageGuard(std::move(lock));
}

void set_storage_poisoned(bool poisoned) { g_poisoned.store(poisoned); }

Status store_grants(const Grants& grants) {
  std::string json = grants.to_json();
  auto sealed = pcfg::symmetric_crypt(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()), true);
  pvk_common::wipe(json);
  if (!sealed) return Error("Could not encrypt trusted-device grants");
  Status st = pcfg::set_trusted_device_grants("00" + ps::base64_encode(*sealed));
  if (st) {
    // Runs only after a successful write and usually under the caller's storage lock, so an
    // observer must not call lock_storage().
    if (const auto env = trusted_devices_env().get(); env->store_observer) env->store_observer();
  }
  return st;
}

Result<Grants> load_grants() {
  auto fields = pcfg::read_trusted_device_fields();
  if (!fields) return std::move(fields).error();

  Grants grants;
  if (!fields->grants.empty()) {
    auto decoded = decode(fields->grants);
    if (!decoded) {
      QX_WARN_THROTTLED(30, "libquendrix::trusted_devices::storage", "Revoking unreadable trusted-device grants: {}",
                        decoded.error());
      // Empties the older list along with the unreadable set, so that list is not migrated on the
      // next load.
      Status st = pcfg::set_trusted_device_grants("");
      if (!st) return std::move(st).error();
      return Grants{};
    }
    grants = std::move(*decoded);
  }
  if (fields->legacy.empty()) return grants;

  auto settings = current_auth_settings();
  if (!settings) return std::move(settings).error();
  // With only an older list stored, the new set is bound to the current scope first, so the check
  // below lets the migration run.
  if (fields->grants.empty()) {
    Status st = grants.reset(settings->scope);
    if (!st) return std::move(st).error();
  }
  if (same_scope(grants.scope, settings->scope)) {
    Status st = migrate_legacy_devices(grants, fields->legacy, settings->expiration_days);
    if (!st) return std::move(st).error();
  }
  // Reached even when the scopes differ: the set is stored unchanged and the older list is dropped
  // without being migrated. A failed migration returns earlier and leaves both fields as they
  // were.
  Status st = store_grants(grants);
  if (!st) return std::move(st).error();
  return grants;
}

Result<Grants> load_grants_for_scope(const Bytes32& scope) {
  auto loaded = load_grants();
  if (!loaded) return loaded;
  Grants grants = std::move(*loaded);

  // Asked after loading, because load_grants may have revoked the fields. It separates "nothing
  // stored", which gets a fresh set, from a stored set with the wrong scope, which is an error.
  auto has = pcfg::has_trusted_device_grants();
  if (!has) return std::move(has).error();
  bool check_scope = *has;
  if (!check_scope) {
    auto fields = pcfg::read_trusted_device_fields();
    if (!fields) return std::move(fields).error();
    check_scope = !fields->legacy.empty();
  }
  if (check_scope) {
    if (!same_scope(grants.scope, scope)) return Error(kGrantsOutOfSync);
  } else {
    Status st = grants.reset(scope);
    if (!st) return std::move(st).error();
    st = store_grants(grants);
    if (!st) return std::move(st).error();
  }
  if (grants.prune(now_millis())) {
    Status st = store_grants(grants);
    if (!st) return std::move(st).error();
  }
  return grants;
}

}  // namespace libquendrix::trusted_devices::storage
