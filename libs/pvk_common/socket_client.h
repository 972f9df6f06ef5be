// The socket client's address helpers: completing a bare host with a port and
// shifting the port of "host:port" text. (The connections are in
// socket_client_tcp.h.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pvk_common::socket_client {

// "host:port" for a bare host; "[addr]:port" for a bare IPv6 address of the
// pattern; anything that already carries a ":" is returned unchanged.
std::string ensure_port(std::string_view host, int32_t port);

// "host:port" with the port moved by `offset`. Input it cannot handle is returned
// unchanged: no port, a port that is not a decimal number in 1..65535, or a
// shifted port outside 1..65535 (computed without overflow).
std::string increase_port(std::string_view host, int32_t offset);

}  // namespace pvk_common::socket_client
