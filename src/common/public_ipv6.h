// Public IPv6 discovery: the source address of the local route to the
// Internet when it is public (2000::/3), then what public STUN servers report,
// raced over IPv6. At most one run per 60 seconds.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/pvk_common/base/error.h"

namespace libquendrix::common {

// The thread body: one run on a runtime of its own.
void public_ipv6_thread();
// The gate and the local route step; true when the STUN race is to follow.
boost::asio::awaitable<bool> discover_public_ipv6();
// The race over the STUN servers, within 5000 ms.
boost::asio::awaitable<void> query_public_ipv6_via_stun();
// One server: its text and the IPv6 address it reported.
boost::asio::awaitable<pvk_common::Result<std::pair<std::string, boost::asio::ip::udp::endpoint>>>
query_stun_server_ipv6(std::string server);

// Whether the address lies in 2000::/3.
bool is_public_ipv6(const boost::asio::ip::address_v6& address);
// What the last run found (port 0), if anything.
std::optional<boost::asio::ip::udp::endpoint> public_ipv6_address();

namespace testing {
// Test code only: the STUN servers ("host:port"), the route probe's address,
// the monotonic clock, and a fresh state.
void set_stun_servers(std::vector<std::string> servers);
void set_route_probe_address(std::string address);
void set_ipv6_clock(std::function<std::chrono::steady_clock::time_point()> now);
void reset_public_ipv6_state();
}  // namespace testing

}  // namespace libquendrix::common
