// Text helpers shared by the "host:port" rewriters: the socket client's port
// helpers and the WebSocket URL rewrite.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pvk_common::host_port {

// A decimal number with an optional '+' or '-' that fits a signed 32-bit integer.
std::optional<int64_t> parse_i32(std::string_view s);

// The pieces between every occurrence of `sep`.
std::vector<std::string_view> split_all(std::string_view s, std::string_view sep);

// Whether the text is a bare IPv6 address of groups of one to four hexadecimal
// digits separated by one or two colons, beginning and ending with a group, or
// such an address in square brackets followed by ":" and a decimal port. (Forms
// that begin or end with "::" are not matched.)
bool matches_ipv6_pattern(std::string_view text);

// Whether the text is a dotted-quad IPv4 address (each octet one to three digits
// worth at most 255), optionally followed by ":" and a decimal port.
bool matches_ipv4_pattern(std::string_view text);

// A usable port: 1..65535.
inline bool usable_port(int64_t port) { return port >= 1 && port <= 65535; }

}  // namespace pvk_common::host_port
