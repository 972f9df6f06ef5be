// The socket client: a target text turned into a connected Stream (WebRTC,
// WebSocket or TCP by the form of the target), and the TCP connection through
// the proxy of the settings or directly. Include only where Asio is already in
// use.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "libs/pvk_common/stream.h"
#include "libs/pvk_common/tcp.h"

namespace pvk_common::socket_client {

// A framed stream to the "host:port" target: through the effective proxy
// setting (config::Config::get_socks) when there is one, otherwise the direct
// connection, each step within the time-out.
boost::asio::awaitable<Result<tcp::FramedStream>> connect_tcp_local(std::string target,
                                                                    std::optional<tcp::SocketAddress> local,
                                                                    uint64_t timeout_ms);

// A stream to the target: a "webrtc://" endpoint over WebRTC; a target that
// to_ws_url rewrites into a WebSocket URL over WebSocket; anything else over TCP
// (connect_tcp_local, no local address). No fallback between transports.
boost::asio::awaitable<Result<stream::Stream>> connect_tcp(std::string target, uint64_t timeout_ms);

}  // namespace pvk_common::socket_client
