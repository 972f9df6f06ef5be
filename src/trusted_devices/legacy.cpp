/*
 * Turns the decrypted older entries into records of the set passed in and leaves storing that set
 * to the caller. Both error returns come before the first change to it, and a single clock reading
 * serves both the validity check and the closing redate.
 */
#include "src/trusted_devices/legacy.h"

#include <limits>
#include <set>

#include "libs/pvk_common/config/password_security.h"

namespace libquendrix::trusted_devices {

Status migrate_legacy_devices(Grants& grants, std::string_view legacy_text, uint32_t days) {
  auto plain = pvk_common::password_security::decrypt_versioned_str(legacy_text, "00");
  if (!plain.decrypted) return Error("Could not decrypt legacy trusted devices");
  auto list = LegacyDevice::list_from_json(plain.text);
  if (!list) return Error("Invalid legacy trusted devices");

  const int64_t now = now_millis();
  std::set<RecordId> ids;
  for (const Record& r : grants.records) ids.insert(r.record_id());

  for (LegacyDevice& entry : *list) {
    auto verifier = legacy_verifier(entry.hwid, entry.info);
    if (!verifier) continue;
    int64_t expires = 0;
    if (entry.info.expires_at) {
      expires = *entry.info.expires_at;
    } else if (__builtin_add_overflow(entry.info.time, kLegacyDefaultLifetimeMs, &expires)) {
      // Signed overflow is undefined, so the sum is checked and held at the maximum.
      expires = std::numeric_limits<int64_t>::max();
    }
    // Expiry 0 means no end. Otherwise the expiry instant itself is already too late: now is
    // skipped, now + 1 is kept.
    if (now < entry.info.time || (expires != 0 && now >= expires)) continue;
    Record rec;
    rec.verifier = *verifier;
    // Also drops repeats within the older list: the first valid entry of an identifier wins.
    if (!ids.insert(rec.record_id()).second) continue;
    rec.info = std::move(entry.info);
    rec.info.expires_at = expires;
    rec.legacy = true;
    grants.records.push_back(std::move(rec));
  }
  grants.redate(days, now);
  return pvk_common::ok();
}

}  // namespace libquendrix::trusted_devices
