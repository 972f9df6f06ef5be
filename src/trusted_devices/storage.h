// Grant storage: the process-wide lock that serialises all grant work, and the
// encrypted grant set in the settings file ("00" + Base64 of the sealed JSON).
//
// Lock order: take the storage lock first, then call the configuration store,
// which takes its own locks inside each call. Never take the storage lock while
// holding a configuration lock.
#pragma once

#include <functional>
#include <mutex>

#include "src/trusted_devices/grants.h"

namespace libquendrix::trusted_devices::storage {

// Holds the storage lock until destroyed.
class StorageGuard {
 public:
  explicit StorageGuard(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
  StorageGuard(StorageGuard&&) noexcept = default;
  StorageGuard& operator=(StorageGuard&&) noexcept = default;

 private:
  std::unique_lock<std::mutex> lock_;
};

// Waits for the lock. Error: "Trusted-device storage lock is poisoned".
Result<StorageGuard> lock_storage();

// Encrypts the set and writes it to trusted_devices_v2, emptying trusted_devices.
// Error: "Could not encrypt trusted-device grants", or the store's error.
Status store_grants(const Grants& grants);

// The stored set: the empty set when nothing is stored; unreadable data is revoked
// (both fields emptied) and gives the empty set; an older list is migrated when the
// set belongs to the current authentication settings, and the set stored again.
Result<Grants> load_grants();

// The stored set, which must be bound to `scope` (else "Trusted-device grants are
// out of sync; restart the host to synchronize"), pruned (stored when a record was
// removed). With nothing stored, a fresh set bound to `scope` is stored.
Result<Grants> load_grants_for_scope(const Bytes32& scope);

inline constexpr const char* kGrantsOutOfSync =
    "Trusted-device grants are out of sync; restart the host to synchronize";

// Marks the lock poisoned or healthy again (tests).
void set_storage_poisoned(bool poisoned);

}  // namespace libquendrix::trusted_devices::storage
