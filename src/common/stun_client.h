// One STUN Binding transaction (RFC 5389) over a given UDP socket: the request
// (a random transaction id and a SOFTWARE attribute) resent every second until
// a success response from the server names the mapped address.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <string_view>

#include "libs/pvk_common/base/error.h"

namespace libquendrix::common {

// The client's name in the SOFTWARE attribute (20 characters).
inline constexpr std::string_view kStunSoftware = "Quendrix STUN client";

// The mapped address the server reports (XOR-MAPPED-ADDRESS, else
// MAPPED-ADDRESS). Datagrams from other addresses are ignored. Fails on the
// time-out, an error or undecodable response, a response without an address,
// or a socket error.
boost::asio::awaitable<pvk_common::Result<boost::asio::ip::udp::endpoint>> stun_binding(
    boost::asio::ip::udp::socket& socket, boost::asio::ip::udp::endpoint server, uint64_t timeout_ms = 10'000,
    uint64_t resend_ms = 1'000);

}  // namespace libquendrix::common
