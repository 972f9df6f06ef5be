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
#include "libs/sys/replaceable.h"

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

// What the discovery takes from the process; tests replace it through
// public_ipv6_env().
struct PublicIpv6Env {
  std::optional<std::vector<std::string>> stun_servers;  // "host:port"; unset: the built-in ones
  std::optional<std::string> route_probe;  // the route probe's address; unset: the built-in one
  std::function<std::chrono::steady_clock::time_point()> now;  // unset: the monotonic clock
};
sys::Replaceable<PublicIpv6Env>& public_ipv6_env();

// Forgets the address found and the last start (tests).
void reset_public_ipv6_state();

}  // namespace libquendrix::common
