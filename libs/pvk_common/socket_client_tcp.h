// The socket client's TCP connection: through the proxy of the settings when one
// is set, otherwise directly. Include only where Asio is already in use.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "libs/pvk_common/tcp.h"

namespace pvk_common::socket_client {

// A framed stream to the "host:port" target: through the effective proxy
// setting (config::Config::get_socks) when there is one, otherwise the direct
// connection, each step within the time-out.
boost::asio::awaitable<Result<tcp::FramedStream>> connect_tcp_local(std::string target,
                                                                    std::optional<tcp::SocketAddress> local,
                                                                    uint64_t timeout_ms);

}  // namespace pvk_common::socket_client
