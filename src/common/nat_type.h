// The NAT type test: two TCP connections from one local address and port to the
// rendezvous port and the port below it; the same reported port twice means
// ASYMMETRIC (1), two different ports SYMMETRIC (2). Runs on a thread of its own
// with a retry loop; through a proxy or WebSocket no traffic is sent and
// SYMMETRIC is stored at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "libs/sys/replaceable.h"
#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/protos/rendezvous.h"
#include "libs/pvk_common/stream.h"

namespace libquendrix::common {

// Calls start_nat_type_test when direct UDP usability differs from `before`.
void retest_nat_on_udp_change(bool before);
// Starts the public IPv6 discovery thread, then the NAT test thread (both
// detached), and returns at once.
void start_nat_type_test();
// The thread body: one test at a time; retries after 1, 3, 7 ... 255, then 300 s.
void nat_type_test_thread();
// One attempt: true when a type was stored, false when the answers did not
// allow one; an error when a connection or a send failed.
boost::asio::awaitable<pvk_common::Result<bool>> probe_nat_type();
// The next message that is not a key exchange, reading at most two frames, each
// within `wait_ms` (18000 ms by default).
boost::asio::awaitable<std::optional<pvk_common::protos::RendezvousMessage>> recv_rendezvous_message(
    pvk_common::stream::Stream& stream, std::optional<uint64_t> wait_ms);

// "2.503s", "850.2ms": a duration as the test's log line writes it.
std::string duration_text(std::chrono::nanoseconds d);

// The refresh of the proxy and WebSocket settings from the session server that
// runs before the test decides whether to skip; installed by the IPC client.
void set_nat_settings_refresher(std::function<void()> refresh);

// What the test takes from the process; tests replace it through
// nat_type_env().
struct NatTypeEnv {
  std::function<void(uint64_t seconds)> sleep;  // between attempts; unset: the thread sleeps
  std::function<void()> start_test;  // what retest_nat_on_udp_change starts; unset: start_nat_type_test
};
sys::Replaceable<NatTypeEnv>& nat_type_env();

}  // namespace libquendrix::common
