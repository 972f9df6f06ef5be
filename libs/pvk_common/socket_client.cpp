#include "libs/pvk_common/socket_client.h"

#include "libs/pvk_common/host_port.h"

#include <fmt/core.h>

#include <optional>
#include <vector>

namespace pvk_common::socket_client {

namespace {

using host_port::parse_i32;
using host_port::split_all;

// The two pieces around `sep` with the port shifted, or the host unchanged.
std::string shift(std::string_view host, std::string_view sep, int32_t offset) {
  auto parts = split_all(host, sep);
  if (parts.size() != 2) return std::string(host);
  auto port = parse_i32(parts[1]);
  // Ports are computed in 64 bits; a port outside 1..65535 is no usable port.
  if (!port || !host_port::usable_port(*port)) return std::string(host);
  const int64_t shifted = *port + int64_t(offset);
  if (!host_port::usable_port(shifted)) return std::string(host);
  return fmt::format("{}{}{}", parts[0], sep, shifted);
}

}  // namespace


std::string ensure_port(std::string_view host, int32_t port) {
  if (host_port::matches_ipv6_pattern(host)) {
    if (host[0] == '[') return std::string(host);
    return fmt::format("[{}]:{}", host, port);
  }
  if (host.find(':') != std::string_view::npos) return std::string(host);
  return fmt::format("{}:{}", host, port);
}

std::string increase_port(std::string_view host, int32_t offset) {
  if (host_port::matches_ipv6_pattern(host)) {
    if (host[0] != '[') return std::string(host);
    return shift(host, "]:", offset);
  }
  if (host.find(':') == std::string_view::npos) return std::string(host);
  return shift(host, ":", offset);
}

}  // namespace pvk_common::socket_client
