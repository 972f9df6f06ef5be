/*
 * Times a TCP connection to each configured server concurrently and hands each result to the
 * configuration store. A pass waits until the last probe has reported before it clears the latency
 * table, so no result arrives after the clearing.
 */
#include "src/common/latency.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <thread>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/socket_client.h"
#include "libs/pvk_common/socket_client_tcp.h"
#include "libs/pvk_common/log/detached.h"
#include "libs/sys/thread_name.h"

namespace libquendrix::common {

namespace asio = boost::asio;
using pvk_common::config::Config;

namespace {
constexpr uint64_t kProbeTimeoutMs = 18'000;
}  // namespace

asio::awaitable<void> probe_rendezvous_server(std::string server) {
  const auto start = std::chrono::steady_clock::now();
  // Only the connection uses the completed address; the result is reported under the server text
  // as listed, so a host without a port keeps its spelling.
  std::string address = pvk_common::socket_client::ensure_port(server, 21116);
  auto connect = pvk_common::socket_client::connect_tcp(std::move(address), kProbeTimeoutMs);
  auto connected = co_await std::move(connect);
  int64_t latency = -1;
  if (connected) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A negative value would read as a failed connection, so the time is held at 0 or more.
    latency = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  }
  (void)Config::update_latency(server, latency);  // the store logs what it changes
}

asio::awaitable<void> measure_rendezvous_latencies() {
  const auto servers = Config::get_rendezvous_servers();
  if (servers.size() < 2) co_return;
  // Every probe at once; the timer is cancelled when the last one ends.
  auto ex = co_await asio::this_coro::executor;
  // Shared with the completion handlers. The count is a plain integer, so the handlers must not
  // run on several threads at once; start_latency_test runs the context on one.
  auto remaining = std::make_shared<size_t>(servers.size());
  // Set to the latest possible time, so in practice only the cancel ends the wait.
  auto all_done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  for (const auto& server : servers)
    asio::co_spawn(ex, probe_rendezvous_server(server), [remaining, all_done](const std::exception_ptr&) {
      // A probe that ends by an exception is counted too, so it cannot leave the pass waiting.
      if (--*remaining == 0) all_done->cancel();
    });
  // The cancel arrives as an error code; as_tuple returns it as a value instead of throwing, so
  // the clearing below is reached.
  co_await all_done->async_wait(asio::as_tuple(asio::use_awaitable));
  Config::clear_latencies();
}

void start_latency_test() {
  std::thread([] {
    sys::set_current_thread_name("latency-test");
    asio::io_context io(1);
    asio::co_spawn(io, measure_rendezvous_latencies(), pvk_common::log::Detached{});
    io.run();
  }).detach();
}

}  // namespace libquendrix::common
