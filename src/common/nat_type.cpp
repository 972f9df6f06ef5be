/*
 * Finds the NAT type by comparing the ports that two rendezvous connections report, and stores it
 * in the configuration. A detached thread refreshes the settings, leaves early for a proxy or
 * WebSocket, and otherwise runs single attempts with growing pauses. Each attempt is a coroutine
 * driven to its end on its own io_context, so the thread's loop stays plain blocking code.
 * Sleeping and starting a test can be replaced through nat_type_env.
 */
#include "src/common/nat_type.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/socket_client.h"
#include "libs/pvk_common/socket_client_tcp.h"
#include "src/common/public_ipv6.h"
#include "src/common/udp_usable.h"
#include "libs/pvk_common/log/detached.h"
#include "libs/sys/thread_name.h"

namespace libquendrix::common {

namespace asio = boost::asio;
namespace protos = pvk_common::protos;
using pvk_common::Error;
using pvk_common::config::Config;

namespace {

constexpr const char* kTarget = "libquendrix::common";
constexpr uint64_t kConnectMs = 18'000;
constexpr uint64_t kFrameWaitMs = 18'000;

// Claimed by exchange in nat_type_test_thread, so a second thread started meanwhile returns at
// once. Every return after the claim has to clear it, or no later test could run.
std::atomic<bool> g_running{false};

struct Hooks {
  std::mutex mu;
  std::function<void()> refresh;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}

const char* nat_name(int32_t type) {
  switch (type) {
    case 1: return "ASYMMETRIC";
    case 2: return "SYMMETRIC";
    default: return "UNKNOWN_NAT";
  }
}

// Keeps the result outside the coroutine. The referenced optional must outlive it, which holds in
// run_alone because io.run returns before the optional goes away. If the operation throws, it
// stays empty.
template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

// Runs one coroutine to completion on a runtime of its own.
template <class T>
T run_alone(asio::awaitable<T> op) {
  asio::io_context io(1);
  std::optional<T> out;
  asio::co_spawn(io, store_into(std::move(op), out), pvk_common::log::Detached{});
  io.run();
  // An empty result means the coroutine ended without a value; it becomes an ordinary error, so T
  // must be constructible from Error.
  return out ? std::move(*out) : T(Error("the NAT test attempt ended abnormally"));
}

void sleep_seconds(uint64_t seconds) {
  if (auto env = nat_type_env().get(); env->sleep) return env->sleep(seconds);
  // sleep_for resumes after interruptions until the whole time has passed.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

}  // namespace

// Picks the largest unit that gives at least 1, so 1500 ns reads "1.5µs" and 999 ns stays "999ns".
// Negative durations read "0ns".
std::string duration_text(std::chrono::nanoseconds d) {
  if (d.count() < 0) d = std::chrono::nanoseconds(0);
  const double ns = double(d.count());
  if (ns >= 1e9) return fmt::format("{}s", ns / 1e9);
  if (ns >= 1e6) return fmt::format("{}ms", ns / 1e6);
  if (ns >= 1e3) return fmt::format("{}µs", ns / 1e3);
  return fmt::format("{}ns", d.count());
}

void set_nat_settings_refresher(std::function<void()> refresh) {
  std::lock_guard lock(hooks().mu);
  hooks().refresh = std::move(refresh);
}

// The caller takes `before` ahead of its change and calls this after it; equal values start
// nothing.
void retest_nat_on_udp_change(bool before) {
  if (is_udp_direct_usable() == before) return;
  if (auto env = nat_type_env().get(); env->start_test) return env->start_test();
  start_nat_type_test();
}

void start_nat_type_test() {
  std::thread([] {
    sys::set_current_thread_name("public-ipv6");
    public_ipv6_thread();
  }).detach();
  std::thread([] {
    sys::set_current_thread_name("nat-type-test");
    nat_type_test_thread();
  }).detach();
}

asio::awaitable<std::optional<protos::RendezvousMessage>> recv_rendezvous_message(pvk_common::stream::Stream& stream,
                                                                                 std::optional<uint64_t> wait_ms) {
  // Leaves room for one key exchange ahead of the answer; two in a row give nullopt, as do a
  // timeout, a closed stream and a frame that does not parse. The wait applies to each frame, so
  // the default can add up to 36000 ms.
  for (int i = 0; i < 2; ++i) {
    auto frame = co_await stream.next_timeout(wait_ms.value_or(kFrameWaitMs));
    if (!frame || !*frame) co_return std::nullopt;
    auto message = protos::RendezvousMessage::parse_from_bytes((**frame).span());
    if (!message) co_return std::nullopt;
    if (message->has_key_exchange()) continue;
    co_return std::move(*message);
  }
  co_return std::nullopt;
}

asio::awaitable<pvk_common::Result<bool>> probe_nat_type() {
  QX_INFO(kTarget, "Testing nat ...");
  const auto start = std::chrono::steady_clock::now();
  const std::string first = Config::get_rendezvous_server();
  // With port 21116 in the first address, the second connection goes to 21115.
  const std::string servers[2] = {first, pvk_common::socket_client::increase_port(first, -1)};
  protos::RendezvousMessage request;
  request.mut_nat_test_request().serial = Config::get_serial();
  // Empty for the first connection, then set to the local address it got. The second must leave
  // from the same address and port, or a difference in the reported ports would say nothing about
  // the NAT.
  std::optional<pvk_common::proxy::SocketAddress> local;
  int32_t ports[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    auto connect = pvk_common::socket_client::connect_tcp_local(servers[i], local, kConnectMs);
    auto framed = co_await std::move(connect);
    if (!framed) co_return std::move(framed).error();
    if (i == 0) {
      local = framed->local_addr();
      (void)Config::set_option("local-ip-addr", local->ip);
    }
    pvk_common::stream::Stream stream(std::move(*framed));
    if (auto st = co_await stream.send(request); !st) co_return std::move(st).error();
    auto answer = co_await recv_rendezvous_message(stream, std::nullopt);
    if (!answer) break;  // no answer: the next server is not tried
    if (answer->has_nat_test_response()) {
      QX_DEBUG(kTarget, "Got nat response from {}: port={}", servers[i], answer->nat_test_response().port);
      ports[i] = answer->nat_test_response().port;
    }
  }  // each stream closes before the next connection
  // A port stays 0 when its server gave no answer or one of another kind. The stored type is then
  // left as it was.
  if (ports[0] <= 0 || ports[1] <= 0) co_return false;
  // Reports of 40000 and 40000 give 1; 40000 and 40001 give 2.
  const int32_t type = ports[0] == ports[1] ? 1 : 2;
  (void)Config::set_nat_type(type);
  QX_INFO(kTarget, "Tested nat type: {} in {}", nat_name(type), duration_text(std::chrono::steady_clock::now() - start));
  co_return true;
}

void nat_type_test_thread() {
  if (g_running.exchange(true)) return;
  std::function<void()> refresh;
  {
    // The function is copied under the lock and called after its release, so a slow refresh does
    // not block set_nat_settings_refresher. It runs before the proxy and WebSocket settings are
    // read, since it may change them.
    std::lock_guard lock(hooks().mu);
    refresh = hooks().refresh;
  }
  if (refresh) refresh();
  if (Config::get_socks() || Config::get_option("allow-websocket") == "Y") {
    (void)Config::set_nat_type(2);
    g_running = false;
    return;
  }
  uint64_t delay = 0;
  while (true) {
    auto result = run_alone(probe_nat_type());
    if (result && *result) break;
    if (!result) QX_ERROR(kTarget, "test nat: {}", result.error().message());
    // A type already stored, even by an earlier test, ends the retries; they go on only while the
    // type is unknown.
    if (Config::get_nat_type() != 0) break;
    // Starting from 0, the pause doubles and adds one; after 255 the next would be 511, which is
    // cut to 300.
    delay = std::min<uint64_t>(delay * 2 + 1, 300);
    sleep_seconds(delay);
  }
  g_running = false;
}

sys::Replaceable<NatTypeEnv>& nat_type_env() {
  static sys::Replaceable<NatTypeEnv> slot(std::make_shared<NatTypeEnv>());
  return slot;
}

}  // namespace libquendrix::common
