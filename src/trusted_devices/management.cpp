/*
 * Answers each management request under the storage lock by working on a grant set in memory and,
 * where it changed, storing it whole. List and Renew load the set for the scope of the current
 * authentication settings, Remove loads it without naming a scope, and Clear starts from a fresh
 * one. List and Clear first ask whether anything is stored, so that an untouched installation gets
 * a plain answer. In Remove and Renew the checks come before the store call, which is the last
 * step that can fail.
 */
#include "src/trusted_devices/management.h"

#include <algorithm>

#include "libs/pvk_common/config/trusted_fields.h"
#include "libs/pvk_common/json/writer.h"
#include "libs/pvk_common/log/throttle.h"
#include "src/trusted_devices/auth.h"
#include "src/trusted_devices/storage.h"

namespace libquendrix::trusted_devices {

namespace pcfg = pvk_common::config;
namespace json = pvk_common::json;
using namespace management;

namespace {

// Nothing stored at all: no grant set and no older list. Errors of the reads end
// the request.
Result<bool> nothing_stored() {
  // The grant set is looked for first; the older fields are read only when there is none.
  auto has = pcfg::has_trusted_device_grants();
  if (!has) return std::move(has).error();
  if (*has) return false;
  auto fields = pcfg::read_trusted_device_fields();
  if (!fields) return std::move(fields).error();
  // An older list alone counts as stored, so List goes on to load and Clear goes on to overwrite.
  return fields->legacy.empty();
}

std::string list_text(const std::vector<ActiveRecord>& active) {
  std::string out = "{\"devices\":[";
  for (size_t i = 0; i < active.size(); ++i) {
    const DeviceInfo& info = active[i].record->info;
    if (i) out += ',';
    // Members in byte order of their keys.
    out += "{\"expires_at\":";
    // An absent expiry and a stored 0 both come out as 0, so the reader of the text cannot tell
    // them apart.
    json::write_i64(out, info.expires_at.value_or(0));
    out += ",\"id\":";
    json::write_string(out, info.id);
    out += ",\"name\":";
    json::write_string(out, info.name);
    out += ",\"platform\":";
    json::write_string(out, info.platform);
    out += ",\"record_id\":";
    write_byte_array(out, active[i].id.data(), active[i].id.size());
    out += ",\"time\":";
    json::write_i64(out, info.time);
    out += '}';
  }
  out += "]}";
  return out;
}

// Linear search, run once per record; an identifier given twice in the request changes nothing.
bool requested(const std::vector<RecordId>& ids, const RecordId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

Result<Reply> list() {
  auto guard = storage::lock_storage();
  if (!guard) return std::move(guard).error();
  auto none = nothing_stored();
  if (!none) return std::move(none).error();
  // Answered before the settings are read, so unreadable settings cannot fail a list with nothing
  // in it.
  if (*none) return Reply(Listed{list_text({})});
  auto settings = current_auth_settings();
  if (!settings) return std::move(settings).error();
  auto grants = storage::load_grants_for_scope(settings->scope);
  if (!grants) return std::move(grants).error();
  return Reply(Listed{list_text(grants->active_records(now_millis()))});
}

Result<Reply> clear() {
  auto guard = storage::lock_storage();
  if (!guard) return std::move(guard).error();
  auto none = nothing_stored();
  if (!none) return std::move(none).error();
  if (*none) return Reply(Done{});
  // Stays empty when the settings cannot be read: that must not stop a revocation, so the error is
  // logged and the reset goes ahead.
  std::optional<Bytes32> scope;
  auto settings = current_auth_settings();
  if (settings) {
    scope = settings->scope;
  } else {
    QX_WARN_THROTTLED(30, "libquendrix::trusted_devices",
                      "Cannot read trusted-device authentication settings; revoking grants without an "
                      "authentication scope: {:#}",
                      settings.error());
  }
  // The stored grants are not loaded here, so their content has no say in whether they can be
  // cleared.
  Grants g;
  Status st = g.reset(scope);
  if (!st) return std::move(st).error();
  st = storage::store_grants(g);
  if (!st) return std::move(st).error();
  return Reply(Done{});
}

Result<Reply> remove(const std::vector<RecordId>& ids) {
  auto guard = storage::lock_storage();
  if (!guard) return std::move(guard).error();
  auto grants = storage::load_grants();
  if (!grants) return std::move(grants).error();
  // Matches on the identifier alone, so records sharing one go together, expired or not.
  const size_t removed =
      std::erase_if(grants->records, [&](const Record& r) { return requested(ids, r.record_id()); });
  // An empty selection or unknown identifiers still count as success, but nothing is written.
  if (removed == 0) return Reply(Done{});
  Status st = storage::store_grants(*grants);
  if (!st) return std::move(st).error();
  return Reply(Done{});
}

Result<Reply> renew(const std::vector<RecordId>& ids) {
  // Comes before the lock, so an empty selection gets this message whatever state the storage is
  // in.
  if (ids.empty()) return Error("Select at least one trusted device");
  auto guard = storage::lock_storage();
  if (!guard) return std::move(guard).error();
  auto settings = current_auth_settings();
  if (!settings) return std::move(settings).error();
  if (!settings->enabled || settings->two_factor.empty())
    return Error("Trusted devices require two-factor authentication to be enabled");
  // A period of 0 days means no expiry, which leaves no new instant to set.
  if (settings->expiration_days == 0) return Error("Trusted devices are configured to never expire");
  auto grants = storage::load_grants_for_scope(settings->scope);
  if (!grants) return std::move(grants).error();
  const int64_t now = now_millis();
  // The whole selection is checked before the first record changes: with one active and one
  // unknown identifier, neither is renewed.
  for (const RecordId& id : ids) {
    bool found = std::any_of(grants->records.begin(), grants->records.end(),
                             [&](const Record& r) { return r.is_active_at(now) && r.record_id() == id; });
    if (!found) return Error("Trusted device expired or was revoked; refresh the list");
  }
  const int64_t expires = expiry_after(now, settings->expiration_days);
  for (Record& r : grants->records)
    if (requested(ids, r.record_id())) r.info.expires_at = expires;
  Status st = storage::store_grants(*grants);
  if (!st) return std::move(st).error();
  return Reply(Done{});
}

}  // namespace

Result<Reply> run_management_request(Action action) {
  return std::visit(
      [](auto&& a) -> Result<Reply> {
        using T = std::decay_t<decltype(a)>;
        // An alternative added to Action needs its own branch here, or the lambda would run off
        // its end without a result.
        if constexpr (std::is_same_v<T, List>) return list();
        if constexpr (std::is_same_v<T, Clear>) return clear();
        if constexpr (std::is_same_v<T, Remove>) return remove(a.ids);
        if constexpr (std::is_same_v<T, Renew>) return renew(a.ids);
      },
      std::move(action));
}

}  // namespace libquendrix::trusted_devices
