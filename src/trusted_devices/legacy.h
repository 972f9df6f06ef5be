// Migration of the older trusted-device list into the grant set.
#pragma once

#include <cstdint>
#include <string_view>

#include "src/trusted_devices/grants.h"

namespace libquendrix::trusted_devices {

// Lifetime of an older entry that carries no expiry instant: 90 days from its time.
inline constexpr int64_t kLegacyDefaultLifetimeMs = 7'776'000'000;

// Decrypts and reads `legacy_text`, appends every still-valid entry that is not in
// the set yet as a legacy record, then prunes and re-dates the set to `days`.
// Errors (set unchanged): "Could not decrypt legacy trusted devices",
// "Invalid legacy trusted devices".
Status migrate_legacy_devices(Grants& grants, std::string_view legacy_text, uint32_t days);

}  // namespace libquendrix::trusted_devices
