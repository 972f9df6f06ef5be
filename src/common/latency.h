// Rendezvous latency probes: every configured rendezvous server is connected to
// at once, and each connect time is reported to the configuration store, which
// keeps the fastest server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

namespace libquendrix::common {

// One pass on a detached thread of its own.
void start_latency_test();
// One pass: nothing for fewer than two servers; else every probe, then the
// latency table emptied.
boost::asio::awaitable<void> measure_rendezvous_latencies();
// Connects (18000 ms at most) and reports the time in microseconds, or -1.
boost::asio::awaitable<void> probe_rendezvous_server(std::string server);

}  // namespace libquendrix::common
