// WebSocket URLs: when the option "allow-websocket" is "Y", a "host:port" target
// is carried over WebSocket; to_ws_url rewrites the target into the URL, or
// returns it unchanged for TCP.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pvk_common::websocket {

// "host:port" (a bracketed IPv6 host keeps its brackets) split into host and
// port; none for a bare IPv6 address, a text without ':', more than one ':'
// outside brackets, or a port that is not a decimal number in 1..65535.
std::optional<std::pair<std::string, int32_t>> split_host_port(std::string_view address);

// The target unchanged, or its WebSocket URL: IP targets go to "ws://host:P'"
// with P' = P + 2 (P + 3 for the port just below the rendezvous port); named
// hosts lose their port and get "/ws/id" (the rendezvous port or the one below
// it) or "/ws/relay", "wss" when the API server is HTTPS, and the option
// "websocket-port" when the host is one of the configured servers. A target
// whose shifted port would leave 1..65535 stays unchanged.
std::string to_ws_url(std::string_view target);

}  // namespace pvk_common::websocket
