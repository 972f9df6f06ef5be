/*
 * Finds an IPv6 address under which this host can be reached and keeps it in one mutex-guarded
 * state for the whole process. public_ipv6_thread drives two coroutines on a private io_context:
 * discover_public_ipv6 applies the time gate and stores the local route's source address if it is
 * public, then query_public_ipv6_via_stun races the STUN servers and overwrites that address with
 * the first IPv6 answer. public_ipv6_address copies the result under the lock, so it can be called
 * from other threads. The server list, the probe address and the gate's clock come from
 * public_ipv6_env.
 */
#include "src/common/public_ipv6.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include <memory>
#include <mutex>

#include "libs/pvk_common/config/deployment.h"
#include "libs/pvk_common/log/log.h"
#include "src/common/stun_client.h"
#include "libs/pvk_common/log/detached.h"

namespace libquendrix::common {

namespace asio = boost::asio;
using asio::ip::udp;
using pvk_common::Error;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "libquendrix::common";
constexpr auto kSpacing = std::chrono::seconds(60);
constexpr uint64_t kRaceMs = 5000;

// Both values outlive a run and are guarded by mu. A run that finds nothing leaves the earlier
// address in place.
struct State {
  std::mutex mu;
  std::optional<udp::endpoint> address;
  std::optional<Clock::time_point> last_start;
};
State& state() {
  static State s;
  return s;
}

Clock::time_point now() {
  const auto env = public_ipv6_env().get();
  return env->now ? env->now() : Clock::now();
}

std::vector<std::string> stun_servers() {
  if (auto env = public_ipv6_env().get(); env->stun_servers) return *env->stun_servers;
  std::vector<std::string> out;
  // Entries with another scheme are skipped, and "stun:host:3478" becomes "host:3478", the form
  // query_stun_server_ipv6 splits.
  for (std::string_view url : pvk_common::config::kBuiltinStunServers)
    if (url.substr(0, 5) == "stun:") out.emplace_back(url.substr(5));
  return out;
}

std::string endpoint_text(const udp::endpoint& e) {
  return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                             : fmt::format("{}:{}", e.address().to_string(), e.port());
}

void store(udp::endpoint address) {
  // The port belonged to a short-lived probe socket, so only the address is kept. The mutex is not
  // recursive: callers must not hold it here.
  address.port(0);
  std::lock_guard lock(state().mu);
  state().address = address;
}

// The outcome of the race: the first success, the last failure, or the time-out.
struct Race {
  // Queries that have not reported yet. Zero with nothing found means that all of them failed.
  size_t pending = 0;
  std::optional<std::pair<std::string, udp::endpoint>> found;
  std::optional<Error> last_error;
  // Serves as both deadline and wake-up: it expires after kRaceMs, or a query cancels it to end
  // the race early.
  std::shared_ptr<asio::steady_timer> done;
};

}  // namespace

namespace {
// One query of the race, reporting into it.
asio::awaitable<void> run_query(std::shared_ptr<Race> race, std::string server) {
  auto result = co_await query_stun_server_ipv6(std::move(server));
  // Counted down before the check for a winner, so late finishers are counted too.
  // public_ipv6_thread runs everything on one thread, which is why Race has no lock.
  --race->pending;
  if (race->found) co_return;
  if (result) {
    race->found = std::move(*result);
    race->done->cancel();
    co_return;
  }
  race->last_error = std::move(result).error();
  // A failure ends the race only when no other query is left; until then a slower server may still
  // succeed.
  if (race->pending == 0) race->done->cancel();
}
}  // namespace

// The mask keeps the top three bits, which must be 001: 0x20 and 0x3f both give 0x20, while 0x1f
// gives 0 and 0xfe gives 0xE0.
bool is_public_ipv6(const asio::ip::address_v6& address) { return (address.to_bytes()[0] & 0xE0) == 0x20; }

std::optional<udp::endpoint> public_ipv6_address() {
  std::lock_guard lock(state().mu);
  return state().address;
}

asio::awaitable<pvk_common::Result<std::pair<std::string, udp::endpoint>>> query_stun_server_ipv6(std::string server) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(udp::v6(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  if (ec) co_return Error(ec.message());
  // The last colon separates the port, so "[::1]:3478" gives "[::1]" and "3478". An IPv6 literal
  // therefore needs both brackets and a port; the default port is only for names and IPv4 text
  // without one.
  const size_t colon = server.rfind(':');
  std::string host = colon == std::string::npos ? server : server.substr(0, colon);
  const std::string port = colon == std::string::npos ? "3478" : server.substr(colon + 1);
  // The resolver takes an IPv6 literal without brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  udp::resolver resolver(ex);
  auto [rec, found] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return Error(rec.message());
  std::optional<udp::endpoint> target;
  // The resolver may list IPv4 addresses as well, which this IPv6 socket is not meant for. The
  // first IPv6 entry is taken and no second one is tried.
  for (const auto& entry : found)
    if (entry.endpoint().address().is_v6()) {
      target = entry.endpoint();
      break;
    }
  if (!target) co_return Error(fmt::format("Failed to resolve STUN ipv6 server address: {}", server));
  auto mapped = co_await stun_binding(socket, *target);
  if (!mapped) co_return std::move(mapped).error();
  // A server may report an IPv4 address even when asked over IPv6. Returning an error lets the
  // other queries go on instead of winning the race with it.
  if (!mapped->address().is_v6())
    co_return Error(fmt::format("STUN server returned non-IPv6 address: {}", endpoint_text(*mapped)));
  co_return std::pair{server, *mapped};
}

asio::awaitable<void> query_public_ipv6_via_stun() {
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>();
  race->done = std::make_shared<asio::steady_timer>(ex, std::chrono::milliseconds(kRaceMs));
  const auto servers = stun_servers();
  // With no query to cancel the timer, the wait below would last the full time and be reported as
  // a time-out.
  if (servers.empty()) {
    QX_ERROR(kTarget, "Failed to get public IPv6 address: {}", "no STUN server");
    co_return;
  }
  // The full count is set before the first spawn, so an early failure cannot bring it to zero
  // while other queries are still to start.
  race->pending = servers.size();
  // Every query at once; the first success, or the last failure, ends the race.
  std::vector<std::shared_ptr<asio::cancellation_signal>> cancels;
  for (const auto& server : servers) {
    // The completion handler shares ownership of the signal, because a cancelled query may still
    // be unwinding after this coroutine has returned and destroyed the vector. The handler also
    // swallows the exception a cancelled query can end with.
    auto cancel = cancels.emplace_back(std::make_shared<asio::cancellation_signal>());
    asio::co_spawn(ex, run_query(race, server),
                   asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
  }
  auto [ec] = co_await race->done->async_wait(asio::as_tuple(asio::use_awaitable));
  // An expired timer completes without an error, a cancelled one with operation_aborted.
  const bool timed_out = !ec;
  for (auto& cancel : cancels) cancel->emit(asio::cancellation_type::terminal);  // the rest are dropped
  // Checked before the time-out, so an answer that arrives just as the timer expires still counts.
  if (race->found) {
    store(race->found->second);
    QX_DEBUG(kTarget, "Found public IPv6 address via STUN server {}: {}", race->found->first,
             endpoint_text(*public_ipv6_address()));
  } else if (timed_out) {
    QX_WARN(kTarget, "No STUN server answered for IPv6 within {} ms", kRaceMs);
  } else {
    QX_ERROR(kTarget, "Failed to get public IPv6 address: {}",
             race->last_error ? race->last_error->message() : std::string("no STUN server"));
  }
}

asio::awaitable<bool> discover_public_ipv6() {
  const auto start = now();
  const auto env = public_ipv6_env().get();
  const std::string probe = env->route_probe.value_or(std::string(pvk_common::config::kRouteProbeIpv6));
  {
    std::lock_guard lock(state().mu);
    // A start earlier than the stored one is refused as well. With a last start at 100 s, 159 s is
    // refused and 160 s passes. Check and update share one lock, so two threads cannot both pass;
    // the start is recorded even if the run later fails.
    if (state().last_start && (start < *state().last_start || start - *state().last_start < kSpacing)) co_return false;
    state().last_start = start;
  }
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(udp::v6(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  // Connecting a UDP socket sends no packet. It only makes the system choose a route, and with it
  // the source address read below.
  if (!ec) socket.connect(udp::endpoint(asio::ip::make_address(probe, ec), 53), ec);
  udp::endpoint local;
  if (!ec) local = socket.local_endpoint(ec);
  if (ec) {
    QX_WARN(kTarget, "Failed to bind IPv6 socket: {}", ec.message());
  } else if (local.address().is_v6() && is_public_ipv6(local.address().to_v6())) {
    store(local);
    QX_DEBUG(kTarget, "Found public IPv6 address locally: {}", endpoint_text(*public_ipv6_address()));
  }
  // True also when the local step failed or already stored an address: the gate alone decides
  // whether the race follows.
  co_return true;
}

void public_ipv6_thread() {
  asio::io_context io(1);
  asio::co_spawn(
      io,
      []() -> asio::awaitable<void> {
        if (co_await discover_public_ipv6()) co_await query_public_ipv6_via_stun();
      },
      pvk_common::log::Detached{});
  // Blocks the calling thread until the coroutines, including cancelled queries, have finished.
  io.run();
}

sys::Replaceable<PublicIpv6Env>& public_ipv6_env() {
  static sys::Replaceable<PublicIpv6Env> slot(std::make_shared<PublicIpv6Env>());
  return slot;
}

void reset_public_ipv6_state() {
  std::lock_guard lock(state().mu);
  state().address.reset();
  state().last_start.reset();
}

}  // namespace libquendrix::common
