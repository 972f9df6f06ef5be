// The process-wide state the session-side requests read and write: the
// switch-sides maps, the connection lists and counters. Lists that a component
// outside the service fills stay empty here.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/pvk_common/base/error.h"
#include "libs/sys/replaceable.h"

namespace libquendrix::ipc {

using Uuid = std::array<uint8_t, 16>;

// A fresh random version-4 UUID, and its 36-character lower-case text.
Uuid new_uuid_v4();
std::string uuid_text(const Uuid& uuid);
// The hyphenated (8-4-4-4-12) or the 32-digit form, either case.
pvk_common::Result<Uuid> parse_uuid(std::string_view text);

void record_switch_sides_request(const std::string& request, const Uuid& uuid);
// Grants older than 10 s are purged first; then the grant for `key` passes when
// its UUID matches and it is unused (`consume` marks it used).
pvk_common::Result<bool> check_switch_sides_uuid(const pvk_common::Result<Uuid>& uuid, bool consume,
                                                 const std::string& key);

// True when no connection is active and the controlling-session count is 0.
bool has_no_active_conns();
// False when any connection holds setting 1, else true when any holds 2, else none.
std::optional<bool> control_permissions_remote_modify();
// Video connections whose marker is false.
uint64_t video_connection_count();

std::atomic<uint64_t>& controlling_session_count();
std::atomic<bool>& deployed_flag();

// What the session state takes from the process; tests replace it through
// session_state_env().
struct SessionStateEnv {
  // The clock of the switch-sides requests and grants; unset: the monotonic clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};
sys::Replaceable<SessionStateEnv>& session_state_env();

// A grant as the session side would add it (tests).
void add_switch_sides_grant(const std::string& key, const Uuid& uuid, std::chrono::steady_clock::time_point created);
// The number of switch-sides requests held (tests).
size_t switch_sides_request_count();

}  // namespace libquendrix::ipc
