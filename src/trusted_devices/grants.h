// Trusted-device grants: the grant set, its records, their JSON form, pruning,
// re-dating and the verifier of entries of the older device list.
//
// Instants are signed 64-bit milliseconds since the Unix epoch; an expiry instant
// of 0 means never.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pvk_common/base/error.h"
#include "libs/sys/replaceable.h"

namespace libquendrix::trusted_devices {

using pvk_common::Error;
using pvk_common::Result;
using pvk_common::Status;

using Bytes32 = std::array<uint8_t, 32>;
using RecordId = Bytes32;

inline constexpr int64_t kDayMs = 86'400'000;
// Non-legacy records kept by pruning.
inline constexpr size_t kMaxGrants = 128;

struct DeviceInfo {
  int64_t time = 0;
  std::optional<int64_t> expires_at;  // absent: inactive; 0: never expires
  std::string id;
  std::string name;
  std::string platform;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct Record {
  Bytes32 verifier{};
  DeviceInfo info;
  bool legacy = false;
  std::optional<Bytes32> origin;

  // SHA-256 of `origin` when present, else of `verifier`.
  RecordId record_id() const;
  // time <= now, an expiry instant present, and it is 0 or later than now.
  bool is_active_at(int64_t now) const;

  friend bool operator==(const Record&, const Record&) = default;
};

struct ActiveRecord {
  const Record* record;  // points into the grant set it came from
  RecordId id;
};

struct Grants {
  std::optional<Bytes32> scope;
  Bytes32 generation{};
  std::vector<Record> records;

  // One line of compact JSON, members in declaration order.
  std::string to_json() const;
  // Strict reader: object or array forms, unknown object keys skipped, repeated
  // field keys and out-of-range values refused.
  static Result<Grants> from_json(std::string_view text);

  // Drops inactive records, orders the rest by time (stable) and keeps at most
  // kMaxGrants non-legacy records (the newest). True when a record was removed.
  bool prune(int64_t now);
  // Prunes, then caps every expiry instant at now + days (days > 0), or makes every
  // expiring record never-expiring (days == 0). True when anything changed.
  bool redate(uint32_t days, int64_t now);
  // Drops every record, draws a fresh random generation and binds `scope`.
  // Error: "Could not initialize secure random generation" (set unchanged).
  Status reset(std::optional<Bytes32> scope);
  // Active records in stored order with their identifiers, each identifier once.
  std::vector<ActiveRecord> active_records(int64_t now) const;

  friend bool operator==(const Grants&, const Grants&) = default;
};

// An entry of the older device list (read only).
struct LegacyDevice {
  std::vector<uint8_t> hwid;
  DeviceInfo info;

  static Result<std::vector<LegacyDevice>> list_from_json(std::string_view text);
};

// SHA-256 of `[[hwid bytes],"id","name","platform"]`; none for an empty hwid.
std::optional<Bytes32> legacy_verifier(const std::vector<uint8_t>& hwid, const DeviceInfo& info);

// now + days, saturating; 0 (never) when days is 0.
int64_t expiry_after(int64_t now, uint32_t days);

// The wall clock in milliseconds since the epoch, 0 before it.
int64_t now_millis();

// What the trusted devices take from the process; tests replace it through
// trusted_devices_env().
struct TrustedDevicesEnv {
  std::function<int64_t()> now_millis;  // unset: the wall clock
  // Called after every successful storage::store_grants; unset: nothing.
  std::function<void()> store_observer;
};
sys::Replaceable<TrustedDevicesEnv>& trusted_devices_env();

// JSON helpers shared with the scope text and the List reply.
void write_byte_array(std::string& out, const uint8_t* data, size_t size);

}  // namespace libquendrix::trusted_devices
