// The ICE servers of a new peer connection, from the "ice-servers" option, and
// the filter on local addresses that may become candidates.
//
// The option is a comma-separated list of URLs: "scheme://[user:pass@]host[:port]"
// (TURN servers need this form for their credentials) or "scheme:host[:port]"
// with IPv6 hosts as "[addr]:port"; schemes stun, stuns, turn and turns; port
// 3478 when none is given. Each accepted item becomes one entry with the single
// URL "scheme:host:port". When no STUN server is named, a built-in entry of
// public STUN servers comes first.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <string_view>
#include <vector>

#include "libs/pvk_common/webrtc/stack.h"

namespace pvk_common::webrtc {

// Never fails: items that cannot be used are skipped, some with a warning.
std::vector<IceServer> parse_ice_servers(std::string_view option);

// False for IPv6 link-local addresses (fe80::/10), true for everything else.
bool ice_candidate_ip_filter(const boost::asio::ip::address& address);

}  // namespace pvk_common::webrtc
