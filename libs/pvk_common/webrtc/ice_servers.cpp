#include "libs/pvk_common/webrtc/ice_servers.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/url/url.h"

namespace pvk_common::webrtc {

namespace {

constexpr const char* kTarget = "pvk_common::webrtc";
constexpr uint16_t kDefaultPort = 3478;

IceServer builtin_stun_servers() {
  return IceServer{{"stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302", "stun:stun2.l.google.com:19302",
                    "stun:stun3.l.google.com:19302"},
                   "",
                   ""};
}

// An optional '+' and one or more decimal digits, at most 65535.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint32_t(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return uint16_t(value);
}

// A URL's user name or password as text: "%XX" decoded (any other '%' kept),
// invalid UTF-8 replaced.
std::string decode_userinfo(std::string_view s) { return utf8_lossy(url::percent_decode(s)); }

struct HostPort {
  std::string host;
  uint16_t port = kDefaultPort;
};

// The host and port of a URL without an authority, from its path; nullopt when
// the item is skipped.
std::optional<HostPort> host_port_from_path(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    HostPort out{std::string(text.substr(0, close + 1)), kDefaultPort};
    // Anything but ":" and a valid port after the bracket leaves the default.
    const std::string_view rest = text.substr(close + 1);
    if (rest.starts_with(':')) {
      if (auto port = parse_port(rest.substr(1))) out.port = *port;
    }
    return out;
  }
  const size_t colons = std::count(text.begin(), text.end(), ':');
  if (colons >= 2) {
    QX_WARN(kTarget, "Ignoring ICE server {}: bracket IPv6 literals as [addr]:port", text);
    return std::nullopt;
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return HostPort{std::string(text), kDefaultPort};
  auto port = parse_port(text.substr(colon + 1));
  if (!port) {
    QX_WARN(kTarget, "Ignoring ICE server {}: invalid port", text);
    return std::nullopt;
  }
  return HostPort{std::string(text.substr(0, colon)), *port};
}

}  // namespace

std::vector<IceServer> parse_ice_servers(std::string_view option) {
  std::vector<IceServer> servers;
  bool stun_given = false;
  size_t start = 0;
  while (start <= option.size()) {
    const size_t comma = option.find(',', start);
    const size_t end = comma == std::string_view::npos ? option.size() : comma;
    const std::string_view item = trim_unicode(option.substr(start, end - start));
    start = end + 1;

    auto parsed = url::parse(item);
    if (!parsed) continue;
    const url::Url& u = *parsed;
    if (u.scheme != "stun" && u.scheme != "stuns" && u.scheme != "turn" && u.scheme != "turns") continue;

    HostPort hp;
    if (u.host) {
      hp = HostPort{*u.host, u.port.value_or(kDefaultPort)};
    } else {
      auto from_path = host_port_from_path(u.path);
      if (!from_path) continue;
      hp = std::move(*from_path);
    }

    IceServer server{{}, decode_userinfo(u.username), decode_userinfo(u.password)};
    if ((u.scheme == "turn" || u.scheme == "turns") && (server.username.empty() || server.credential.empty())) {
      QX_WARN(kTarget, "Ignoring TURN server without credentials: {}:{}:{} (use {}://user:pass@host:port)", u.scheme,
              hp.host, hp.port, u.scheme);
      continue;
    }
    if (u.scheme == "stun" || u.scheme == "stuns") stun_given = true;
    server.urls.push_back(fmt::format("{}:{}:{}", u.scheme, hp.host, hp.port));
    servers.push_back(std::move(server));
  }
  if (!stun_given) servers.insert(servers.begin(), builtin_stun_servers());
  return servers;
}

bool ice_candidate_ip_filter(const boost::asio::ip::address& address) {
  if (!address.is_v6()) return true;
  const auto bytes = address.to_v6().to_bytes();
  return ((uint16_t(bytes[0]) << 8 | bytes[1]) & 0xFFC0) != 0xFE80;
}

}  // namespace pvk_common::webrtc
