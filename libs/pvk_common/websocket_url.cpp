/*
 * Rewrites a "host:port" target into a WebSocket URL through a chain of early returns, so whatever
 * cannot be rewritten comes back as it was given. The target is split first, its port is then
 * compared with the rendezvous port to choose the shift or the path, and IP targets leave before
 * the steps for named hosts. The same splitter reads the configured server addresses, so both
 * sides of a host comparison are cut alike. Options are read from Config on each call.
 */
#include "libs/pvk_common/websocket_url.h"

#include <fmt/core.h>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/host_port.h"
#include "libs/pvk_common/log/throttle.h"

namespace pvk_common::websocket {

namespace {

constexpr const char* kTarget = "pvk_common::websocket";
constexpr int64_t kDefaultRendezvousPort = 21116;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "websocket-port": an optional '+', then digits, 1..65535.
std::optional<uint16_t> parse_port_option(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // Five characters at most keep v at or below 99999, so the sum cannot overflow. Leading zeros
  // count: "00080" gives 80, "000080" is refused.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return uint16_t(v);
}

// Whether `host` is the host of one of the configured servers.
bool is_configured_server(std::string_view host) {
  const auto [override_server, custom, fallback] = config::Config::get_rendezvous_candidates();
  const std::string relay = config::Config::get_option("relay-server");
  for (const std::string& candidate : {override_server, custom, fallback, relay}) {
    // A server configured without a usable port does not split and is compared as a whole, so
    // "relay.example" still matches the host of "relay.example:21117".
    auto split = split_host_port(candidate);
    if (equal_ignoring_ascii_case(host, split ? std::string_view(split->first) : std::string_view(candidate)))
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::pair<std::string, int32_t>> split_host_port(std::string_view address) {
  std::string_view sep = ":";
  if (host_port::matches_ipv6_pattern(address)) {
    if (address.empty() || address[0] != '[') return std::nullopt;
    // Splitting at "]:" leaves the colons inside the brackets alone, so a bracketed address still
    // yields two parts.
    sep = "]:";
  } else if (address.find(':') == std::string_view::npos) {
    return std::nullopt;
  }
  auto parts = host_port::split_all(address, sep);
  if (parts.size() != 2) return std::nullopt;
  auto port = host_port::parse_i32(parts[1]);
  if (!port || !host_port::usable_port(*port)) return std::nullopt;
  std::string host(parts[0]);
  // The separator swallowed the closing bracket; it is put back so that the host can go into a URL
  // as it is.
  if (sep == "]:") host += ']';
  return std::pair{std::move(host), int32_t(*port)};
}

std::string to_ws_url(std::string_view target) {
  if (config::Config::get_option("allow-websocket") != "Y") return std::string(target);
  if (target.empty()) return {};
  if (starts_with(target, "ws://") || starts_with(target, "wss://")) return std::string(target);
  auto split = split_host_port(target);
  if (!split) return std::string(target);
  const auto& [host, port] = *split;
  const auto rendezvous = split_host_port(config::Config::get_rendezvous_server());
  const int64_t r = rendezvous ? rendezvous->second : kDefaultRendezvousPort;
  const int64_t p = port;
  // Both the rendezvous port and the one below it land on r + 2: with r = 21116, 21115 + 3 and
  // 21116 + 2 are 21118, while 21117 gives 21119.
  const int64_t ws_port = p == r - 1 ? p + 3 : p + 2;
  if (!host_port::usable_port(ws_port)) return std::string(target);

  if (host_port::matches_ipv4_pattern(target) || host_port::matches_ipv6_pattern(target))
    return fmt::format("ws://{}:{}", host, ws_port);

  const char* path = (p == r || p == r - 1) ? "/ws/id" : "/ws/relay";
  std::string suffix;
  const std::string option = config::Config::get_option("websocket-port");
  // The host check comes second, so the server options are read only when a port is set.
  if (!option.empty() && is_configured_server(host)) {
    if (auto explicit_port = parse_port_option(option)) {
      suffix = fmt::format(":{}", *explicit_port);
    } else {
      QX_WARN_THROTTLED(60, kTarget, "Ignoring invalid {}: {}", "websocket-port", option);
    }
  }
  const std::string api = config::Config::get_option("api-server");
  const char* scheme = api.size() > 4 && starts_with(api, "https") ? "wss" : "ws";
  return fmt::format("{}://{}{}{}", scheme, host, suffix, path);
}

}  // namespace pvk_common::websocket
