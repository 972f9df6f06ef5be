// Rendezvous servers, latency table, NAT type, serial, proxy and unlock PIN.
#include <map>
#include <mutex>
#include <shared_mutex>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/deployment.h"
#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/config/store_internal.h"
#include "libs/pvk_common/log/log.h"

namespace pvk_common::config {

namespace {

constexpr const char* kTarget = store_internal::kTarget;
// Appended by get_rendezvous_server to a name that contains no colon.
constexpr int kDefaultRendezvousPort = 21116;

struct Text {
  std::shared_mutex mu;
  std::string value;
};

// Consulted first and third when a server is chosen; nothing in the service sets them.
Text& rendezvous_server_override() {
  static Text t;
  return t;
}
Text& rendezvous_server_fallback() {
  static Text t;
  return t;
}

// Returns a copy, so the lock is already released when the caller uses the text.
std::string read(Text& t) {
  std::shared_lock lock(t.mu);
  return t.value;
}

// Kept in memory only, with the last reported value per server; of this table just the winner's
// name reaches Config2.
struct Latencies {
  std::mutex mu;
  std::unordered_map<std::string, int64_t> map;
};

Latencies& server_latencies() {
  static Latencies l;
  return l;
}

// Reads a field of the cached Config2 under its read lock.
template <class F>
auto read_config2(F&& f) {
  // The plain auto return type drops references, so a field is copied while the lock is still
  // held.
  auto& c = store_internal::config2_cache();
  std::shared_lock lock(c.mu);
  return f(c.value);
}

// Sets a field of the cached Config2 and stores the record when it changed.
template <class F>
Status update_config2(F&& change) {
  auto& c = store_internal::config2_cache();
  std::unique_lock lock(c.mu);
  // The callback edits a copy, so returning false leaves the cached record as it was. It runs
  // under the exclusive lock and must not call get_option or read_config2, which take the same
  // non-recursive lock.
  Config2 next = c.value;
  if (!change(next)) return ok();
  return store_internal::commit_locked(c, std::move(next));
}

// The presence of "proxy-url" decides, even with an empty value; a missing user name or password
// becomes empty. For a layer's own map the caller holds that layer's lock.
std::optional<Socks5Server> socks_from_locked(const StringMap& settings) {
  auto url = settings.find("proxy-url");
  if (url == settings.end()) return std::nullopt;
  auto field = [&](const char* key) {
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
  };
  return Socks5Server{url->second, field("proxy-username"), field("proxy-password")};
}

}  // namespace

// The first non-empty single source wins outright; the list is consulted after those. The result
// is never empty, which get_rendezvous_server relies on when it calls front().
std::vector<std::string> Config::get_rendezvous_servers() {
  if (auto s = read(rendezvous_server_override()); !s.empty()) return {s};
  if (auto s = get_option("custom-rendezvous-server"); !s.empty()) return {s};
  if (auto s = read(rendezvous_server_fallback()); !s.empty()) return {s};
  // The Config2 lock is released again before get_option takes it below.
  if (read_config2([](const Config2& c) { return c.serial; }) > 3) {
    std::vector<std::string> list;
    std::string all = get_option("rendezvous-servers");
    size_t start = 0;
    for (;;) {
      size_t comma = all.find(',', start);
      std::string piece = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      // "a.b,,c" splits into "a.b", "" and "c", of which only "a.b" is kept. Pieces are not
      // trimmed.
      if (piece.find('.') != std::string::npos) list.push_back(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (!list.empty()) return list;
  }
  return {std::string(kDefaultRendezvousHost)};
}

std::string Config::get_rendezvous_server() {
  std::string s = read(rendezvous_server_override());
  if (s.empty()) s = get_option("custom-rendezvous-server");
  if (s.empty()) s = read(rendezvous_server_fallback());
  // The server picked by update_latency ranks above the option list but below the three explicit
  // sources.
  if (s.empty()) s = read_config2([](const Config2& c) { return c.rendezvous_server; });
  if (s.empty()) s = get_rendezvous_servers().front();
  // Any colon counts: "my.host" becomes "my.host:21116", while "[::1]" is returned unchanged.
  if (s.find(':') == std::string::npos) s += fmt::format(":{}", kDefaultRendezvousPort);
  return s;
}

std::array<std::string, 3> Config::get_rendezvous_candidates() {
  std::array<std::string, 3> out;
  Text& over = rendezvous_server_override();
  // This lock stays held while get_option takes the Config2 and layer locks, so code holding one
  // of those must not then take this one exclusively.
  std::shared_lock override_lock(over.mu);
  out[0] = over.value;
  out[1] = get_option("custom-rendezvous-server");
  {
    Text& fallback = rendezvous_server_fallback();
    std::shared_lock fallback_lock(fallback.mu);
    out[2] = fallback.value;
  }
  return out;
}

void Config::clear_latencies() {
  auto& l = server_latencies();
  std::lock_guard lock(l.mu);
  l.map.clear();
}

int64_t Config::max_latency() {
  auto& l = server_latencies();
  std::lock_guard lock(l.mu);
  int64_t best = 0;
  bool any = false;
  for (const auto& [name, value] : l.map) {
    // The flag lets the first entry replace the initial 0: a table with only -1 gives -1, an empty
    // one gives 0.
    if (!any || value > best) best = value;
    any = true;
  }
  return best;
}

Status Config::update_latency(const std::string& server, int64_t latency) {
  auto& l = server_latencies();
  {
    std::lock_guard lock(l.mu);
    l.map.insert_or_assign(server, latency);
  }
  std::optional<std::string> fastest;
  {
    // Released before update_config2, whose callback takes this mutex again under the Config2
    // lock. The order is therefore Config2 first, then the table.
    std::lock_guard lock(l.mu);
    int64_t best = 0;
    for (const auto& [name, value] : l.map) {
      // Zero and negative values stay in the table but cannot win: of 120, 80 and -1, the server
      // with 80 is chosen.
      if (value > 0 && (!fastest || value < best)) {
        fastest = name;
        best = value;
      }
    }
  }
  // With no positive latency the server stored earlier stays in place.
  if (!fastest) return ok();
  return update_config2([&](Config2& c) {
    if (c.rendezvous_server == *fastest) return false;
    QX_DEBUG(kTarget, "Update rendezvous_server in config to {}", *fastest);
    if (log::enabled(log::Level::Debug, kTarget)) {
      // An ordered copy gives the log text a stable order; the table itself is unordered.
      std::map<std::string, int64_t> sorted;
      {
        std::lock_guard lock(l.mu);
        sorted.insert(l.map.begin(), l.map.end());
      }
      std::string text = "{";
      for (const auto& [name, value] : sorted)
        text += fmt::format("{}\"{}\": {}", text.size() > 1 ? ", " : "", name, value);
      QX_DEBUG(kTarget, "{}}}", text);
    }
    c.rendezvous_server = *fastest;
    return true;
  });
}

int32_t Config::get_nat_type() {
  return read_config2([](const Config2& c) { return c.nat_type; });
}

Status Config::set_nat_type(int32_t nat_type) {
  return update_config2([&](Config2& c) {
    if (c.nat_type == nat_type) return false;
    c.nat_type = nat_type;
    return true;
  });
}

int32_t Config::get_serial() {
  int32_t serial = read_config2([](const Config2& c) { return c.serial; });
  // Stored values below 4 all read as 3, so 0 and -5 give 3 while 7 stays 7.
  return serial < 4 ? 3 : serial;
}

std::optional<Socks5Server> socks_from_settings(const StringMap& settings) { return socks_from_locked(settings); }

// A key the defaults lack does not match, not even an empty value, so set_socks stores a proxy
// with an empty user name when the defaults give only "proxy-url".
bool equals_default_setting(std::string_view key, std::string_view value) {
  auto v = default_settings().get(key);
  return v && *v == value;
}

std::optional<Socks5Server> Config::get_socks() {
  // Each source is read under its own lock, one at a time, so this never nests the
  // layer locks inside the Config2 lock in the opposite order of an option lookup.
  {
    const auto& o = override_settings();
    std::shared_lock lo(o.mutex());
    if (auto s = socks_from_locked(o.map_locked())) return s;
  }
  if (auto stored = read_config2([](const Config2& c) { return c.socks; })) return stored;
  const auto& d = default_settings();
  std::shared_lock ld(d.mutex());
  return socks_from_locked(d.map_locked());
}

Status Config::set_socks(std::optional<Socks5Server> socks) {
  // A proxy the deployment forces cannot be replaced.
  if (override_settings().contains("proxy-url")) return ok();
  // Decided before the Config2 lock: no layer lock is held while taking it.
  const bool equals_default = socks && equals_default_setting("proxy-url", socks->proxy) &&
                              equals_default_setting("proxy-username", socks->username) &&
                              equals_default_setting("proxy-password", socks->password);
  return update_config2([&](Config2& c) {
    if (c.socks) {
      if (socks && *socks == *c.socks) return false;
    } else {
      // Equality with the defaults matters only here, where nothing is stored: the default layer
      // already yields that proxy.
      if (!socks || equals_default) return false;
    }
    c.socks = std::move(socks);
    return true;
  });
}

std::string Config::get_unlock_pin() {
  // The stored PIN stays in the record while the setting disables it, and is returned again once
  // the setting is gone.
  if (unlock_pin_disabled()) return {};
  return read_config2([](const Config2& c) { return c.unlock_pin; });
}

Status Config::set_unlock_pin(std::string pin) {
  if (unlock_pin_disabled()) return ok();
  return update_config2([&](Config2& c) {
    if (c.unlock_pin == pin) return false;
    c.unlock_pin = std::move(pin);
    return true;
  });
}

}  // namespace pvk_common::config
