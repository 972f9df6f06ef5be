/*
 * Keeps process-wide session state in function-local statics, built on first use and shared by all
 * callers. Switch-sides requests and grants live in separate maps, each under its own mutex, and
 * both are timed by now(), which a replaced environment can override. A grant is added under a key
 * and later checked against a UUID, which may come from parse_uuid with its error still inside.
 * The connection queries lock just the list they read, while the session count and deployed flag
 * are atomics handed out by reference.
 */
#include "src/ipc/service/session_state.h"

#include <sodium.h>

#include <fmt/core.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace libquendrix::ipc {

using pvk_common::Error;
using Clock = std::chrono::steady_clock;

namespace {

struct Request {
  Clock::time_point created;
  Uuid uuid;
};
struct Grant {
  Clock::time_point created;
  Uuid uuid;
  bool used = false;
};

struct SwitchSides {
  std::mutex requests_mu;
  std::map<std::string, Request> requests;
  std::mutex grants_mu;
  std::map<std::string, Grant> grants;
};
SwitchSides& switch_sides() {
  static SwitchSides s;
  return s;
}

Clock::time_point now() {
  const auto env = session_state_env().get();
  return env->now ? env->now() : Clock::now();
}

// Filled by a component outside the service; empty here.
struct Connections {
  std::mutex ids_mu;
  std::vector<int32_t> active_ids;
  std::mutex video_mu;
  std::vector<bool> video_markers;
  std::mutex permissions_mu;
  std::vector<uint8_t> permission_settings;
};
Connections& connections() {
  static Connections c;
  return c;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid new_uuid_v4() {
  Uuid u;
  randombytes_buf(u.data(), u.size());
  // Each mask clears the fixed bits before setting them and leaves the rest random: 0xAB becomes
  // 0x4B here, and 0xFF becomes 0xBF on the next line.
  u[6] = uint8_t((u[6] & 0x0F) | 0x40);  // version 4
  u[8] = uint8_t((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

std::string uuid_text(const Uuid& u) {
  std::string out;
  for (size_t i = 0; i < u.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which puts them at text positions 8, 13, 18 and 23,
    // where parse_uuid expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", u[i]);
  }
  return out;
}

pvk_common::Result<Uuid> parse_uuid(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Rejects both a missing hyphen and a misplaced one, so exactly 32 characters reach digits
      // and the indexing below stays in range.
      if (dash_place != (text[i] == '-')) return Error(fmt::format("invalid UUID: {}", text));
      if (!dash_place) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = std::string(text);
  } else {
    return Error(fmt::format("invalid UUID length: {}", text.size()));
  }
  Uuid u;
  for (size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(digits[2 * i]), lo = hex_value(digits[2 * i + 1]);
    // hex_value gives -1 for a non-digit, so this test must precede the shift. Valid digits '7'
    // and 'f' combine to 0x7f.
    if (hi < 0 || lo < 0) return Error(fmt::format("invalid UUID: {}", text));
    u[i] = uint8_t(hi << 4 | lo);
  }
  return u;
}

void record_switch_sides_request(const std::string& request, const Uuid& uuid) {
  auto& s = switch_sides();
  std::lock_guard lock(s.requests_mu);
  s.requests.insert_or_assign(request, Request{now(), uuid});
}

pvk_common::Result<bool> check_switch_sides_uuid(const pvk_common::Result<Uuid>& uuid, bool consume,
                                                 const std::string& key) {
  // A UUID that failed to parse comes back as an error, before any grant is purged; a grant that
  // doesn't match is a plain false.
  if (!uuid) return uuid.error();
  auto& s = switch_sides();
  std::lock_guard lock(s.grants_mu);
  const auto t = now();
  // The sweep covers every key, not just the one asked for. A grant aged exactly 10 s is erased,
  // one aged 9 s stays.
  for (auto it = s.grants.begin(); it != s.grants.end();) {
    // An entry created in the future stays.
    if (t >= it->second.created && t - it->second.created >= std::chrono::seconds(10)) it = s.grants.erase(it);
    else ++it;
  }
  auto it = s.grants.find(key);
  if (it == s.grants.end() || it->second.uuid != *uuid || it->second.used) return false;
  // Without consume the grant can pass again. A consumed one stays in the map, refusing further
  // checks, until it expires or is replaced.
  if (consume) it->second.used = true;
  return true;
}

bool has_no_active_conns() {
  bool none_active;
  {
    std::lock_guard lock(connections().ids_mu);
    none_active = connections().active_ids.empty();
  }
  return none_active && controlling_session_count().load() == 0;
}

std::optional<bool> control_permissions_remote_modify() {
  std::lock_guard lock(connections().permissions_mu);
  bool any_on = false;
  for (uint8_t setting : connections().permission_settings) {
    // A 1 decides at once wherever it stands, while a 2 must wait for the end of the list: {2, 0,
    // 1} gives false, {0, 2} true, and {0} or an empty list no value.
    if (setting == 1) return false;
    if (setting == 2) any_on = true;
  }
  if (any_on) return true;
  return std::nullopt;
}

uint64_t video_connection_count() {
  std::lock_guard lock(connections().video_mu);
  uint64_t n = 0;
  for (bool marker : connections().video_markers) n += !marker;
  return n;
}

std::atomic<uint64_t>& controlling_session_count() {
  static std::atomic<uint64_t> count{0};
  return count;
}

std::atomic<bool>& deployed_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

sys::Replaceable<SessionStateEnv>& session_state_env() {
  static sys::Replaceable<SessionStateEnv> slot(std::make_shared<SessionStateEnv>());
  return slot;
}

void add_switch_sides_grant(const std::string& key, const Uuid& uuid, Clock::time_point created) {
  auto& s = switch_sides();
  std::lock_guard lock(s.grants_mu);
  // A grant under an existing key replaces it, with a new creation time and unused again.
  s.grants.insert_or_assign(key, Grant{created, uuid, false});
}
size_t switch_sides_request_count() {
  auto& s = switch_sides();
  std::lock_guard lock(s.requests_mu);
  return s.requests.size();
}

}  // namespace libquendrix::ipc
