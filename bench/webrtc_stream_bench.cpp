// Bytes per second of 64 KiB and 1 MiB messages through a WebRtcStream over a
// loopback data channel (our own stack), and of the same messages as
// unsealed frames through a FramedStream over loopback TCP; and the round trip
// of a 64-byte message (ping, then pong) on each. All run the same way, on one
// runtime thread, in the same run. Read the results as ratios: WebRTC against
// TCP. The round trip is the "rtt" counter (seconds per ping and pong, the
// mean) and "rtt_median_us". Both ends of a WebRTC pair live in this process:
// "cpu_us_per_MB" is the process's processor time (both ends) per megabyte
// carried, "peak_growth_MiB" the pair's memory at full speed.
//
// Besides: the bytes a pair carries without and with congestion control over
// a path made slow and lossy inside the stack (20 ms each way, 1% of the SCTP
// packets lost), and the memory of 100 idle connections.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/detached.h"
#include "libs/pvk_common/proxy_connect.h"
#include "libs/pvk_common/tcp.h"
#include "libs/pvk_common/webrtc/native/native_stack.h"
#include "libs/pvk_common/webrtc/native/test_loopback.h"
#include "libs/pvk_common/webrtc/webrtc_stream.h"
#include "bench/process_memory.h"
#include "tests/support/support.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using pvk_common::Error;
using pvk_common::Result;
using pvk_common::Status;
using pvk_common::tcp::FramedStream;
using pvk_common::webrtc::WebRtcStream;
using pvk_common::webrtc::test_loopback::Loopback;

// Bytes sent per iteration of a throughput run, in frames of the run's size.
constexpr size_t kBytesPerIteration = 8 << 20;
constexpr size_t kPing = 64;
constexpr int kPingsPerIteration = 32;
constexpr uint64_t kLimitMs = 15000;

// The "ice-servers" option is written to the configuration under HOME: the
// program runs with a scratch HOME of its own, removed at exit.
const qx_test::TempDir scratch_home;
const qx_test::EnvGuard home_guard{"HOME", scratch_home.path().string()};

void report_failure(const std::string& what) { fmt::print(stderr, "webrtc_stream_bench: {}\n", what); }

using qx_bench::status_kib;

// The process's processor time so far (user and system), in microseconds.
double cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// One way through a transport: the sender's send, and the size of the
// receiver's next message (an error at the end of the stream).
struct Way {
  std::function<asio::awaitable<Status>(std::span<const uint8_t>)> send;
  std::function<asio::awaitable<Result<size_t>>()> next;
};

// Both ways between two ends.
struct Link {
  Way there;
  Way back;
};

asio::awaitable<Status> send_frames(const Way& way, const std::vector<uint8_t>& frame, int count) {
  for (int i = 0; i < count; ++i) {
    auto sending = way.send(frame);
    Status sent = co_await std::move(sending);
    if (!sent) co_return sent;
  }
  co_return pvk_common::ok();
}

asio::awaitable<Status> receive_frames(const Way& way, size_t size, int count) {
  for (int i = 0; i < count; ++i) {
    auto receiving = way.next();
    Result<size_t> got = co_await std::move(receiving);
    if (!got) co_return std::move(got).error();
    if (*got != size) co_return Error(fmt::format("a message of {} bytes, not {}", *got, size));
  }
  co_return pvk_common::ok();
}

// kBytesPerIteration in messages of the frame's size, sent and received side
// by side.
asio::awaitable<Status> transfer(const Way& way, const std::vector<uint8_t>& frame) {
  using namespace asio::experimental::awaitable_operators;
  const int count = int(kBytesPerIteration / frame.size());
  auto sending = send_frames(way, frame, count);
  auto receiving = receive_frames(way, frame.size(), count);
  std::tuple<Status, Status> done = co_await (std::move(sending) && std::move(receiving));
  if (!std::get<0>(done)) co_return std::get<0>(done);
  co_return std::get<1>(done);
}

// kPingsPerIteration round trips, one after the other; each one's time goes
// to `times` (microseconds).
asio::awaitable<Status> ping_pong(const Link& link, const std::vector<uint8_t>& ping, std::vector<double>& times) {
  for (int i = 0; i < kPingsPerIteration; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const Way* ways[] = {&link.there, &link.back};
    for (const Way* way : ways) {
      auto sending = send_frames(*way, ping, 1);
      Status sent = co_await std::move(sending);
      if (!sent) co_return sent;
      auto receiving = receive_frames(*way, ping.size(), 1);
      Status received = co_await std::move(receiving);
      if (!received) co_return received;
    }
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  co_return pvk_common::ok();
}

// Runs `step` on the loopback's thread once per iteration.
void drive(benchmark::State& state, Loopback& loop, const std::function<asio::awaitable<Status>()>& step) {
  for (auto _ : state) {
    std::optional<Status> done = loop.run(step(), kLimitMs);
    if (!done || !*done) {
      state.SkipWithError(done ? done->error().message().c_str() : "past the deadline");
      break;
    }
  }
}

// The frame size is the benchmark's argument.
void measure_throughput(benchmark::State& state, Loopback& loop, const Link& link) {
  const std::vector<uint8_t> frame(size_t(state.range(0)), 0x5a);
  qx_bench::reset_peak();
  const long before = status_kib("VmRSS");
  const double cpu_before = cpu_us();
  drive(state, loop, [&] { return transfer(link.there, frame); });
  const double megabytes = double(state.iterations()) * double(kBytesPerIteration) / 1e6;
  state.SetBytesProcessed(state.iterations() * int64_t(kBytesPerIteration));
  state.counters["cpu_us_per_MB"] = (cpu_us() - cpu_before) / megabytes;
  state.counters["peak_growth_MiB"] = double(status_kib("VmHWM") - before) / 1024;
}

void measure_round_trip(benchmark::State& state, Loopback& loop, const Link& link) {
  const std::vector<uint8_t> ping(kPing, 0x5a);
  std::vector<double> times;
  drive(state, loop, [&] { return ping_pong(link, ping, times); });
  state.counters["rtt"] = benchmark::Counter(double(kPingsPerIteration),
                                             benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  if (!times.empty()) {
    std::nth_element(times.begin(), times.begin() + ptrdiff_t(times.size() / 2), times.end());
    state.counters["rtt_median_us"] = times[times.size() / 2];
  }
}

// ---- WebRTC ----

asio::awaitable<Result<size_t>> size_of_next(const WebRtcStream& s) {
  auto receiving = s.next();
  auto got = co_await std::move(receiving);
  if (!got) co_return std::move(got).error();
  if (!*got) co_return Error("end of stream");
  co_return (*got)->size();
}

Way way_of(const WebRtcStream& from, const WebRtcStream& to) {
  return Way{[&from](std::span<const uint8_t> m) { return from.send(m); }, [&to] { return size_of_next(to); }};
}

// Connects a pair of WebRTC streams over loopback and hands it to `measure`;
// closes both peer connections afterwards and waits until they are gone.
void with_webrtc_pair(benchmark::State& state,
                      void (*measure)(benchmark::State&, Loopback&, const Link&), const char* congestion_control = "") {
  Loopback loop(report_failure);
  Status used = loop.use_native_stack();
  if (used) used = pvk_common::config::Config::set_option("allow-webrtc-congestion-control", congestion_control);
  if (!used) {
    state.SkipWithError(used.error().message().c_str());
    return;
  }
  std::optional<Result<pvk_common::webrtc::test_loopback::Pair>> connected = loop.run(loop.connect(kLimitMs), kLimitMs);
  if (!connected || !*connected) {
    state.SkipWithError(connected ? (*connected).error().message().c_str() : "connecting ran past its deadline");
    return;
  }
  const WebRtcStream& a = (*connected)->a;
  const WebRtcStream& b = (*connected)->b;
  const Link link{way_of(a, b), way_of(b, a)};
  measure(state, loop, link);
  pvk_common::webrtc::spawn_close(a.peer_connection);
  pvk_common::webrtc::spawn_close(b.peer_connection);
  connected.reset();
  loop.stop();  // closes and waits until every connection is gone
}

void BM_WebRtcStream(benchmark::State& state) { with_webrtc_pair(state, measure_throughput); }
BENCHMARK(BM_WebRtcStream)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_WebRtcStreamRoundTrip64B(benchmark::State& state) { with_webrtc_pair(state, measure_round_trip); }
BENCHMARK(BM_WebRtcStreamRoundTrip64B)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// Sends 60000-byte frames until stopped.
asio::awaitable<Status> send_forever(const Way& way) {
  const std::vector<uint8_t> frame(60000, 0x5a);
  for (;;) {
    auto sending = way.send(frame);
    Status sent = co_await std::move(sending);
    if (!sent) co_return sent;
  }
}

// Counts what arrives until stopped.
asio::awaitable<Status> count_forever(const Way& way, uint64_t& received) {
  for (;;) {
    auto receiving = way.next();
    Result<size_t> got = co_await std::move(receiving);
    if (!got) co_return std::move(got).error();
    received += *got;
  }
}

// The bytes one way carries in kLossyWindowMs over a path of 20 ms each way
// with 1% of the SCTP packets lost (made inside the stack).
constexpr uint64_t kLossyWindowMs = 5000;

void measure_lossy(benchmark::State& state, Loopback& loop, const Link& link) {
  for (auto _ : state) {
    pvk_common::webrtc::native::set_lossy_path(0.01, std::chrono::milliseconds(20));
    uint64_t received = 0;
    asio::co_spawn(loop.io(), pvk_common::proxy::within(kLossyWindowMs, send_forever(link.there)),
                   pvk_common::log::Detached{});
    loop.run(count_forever(link.there, received), kLossyWindowMs);
    pvk_common::webrtc::native::set_lossy_path(0, std::chrono::milliseconds(0));
    state.counters["MB_per_s"] = double(received) / double(kLossyWindowMs) / 1000;
  }
}

void BM_WebRtcLossyPathWithoutCongestionControl(benchmark::State& state) {
  with_webrtc_pair(state, measure_lossy, "N");
}
BENCHMARK(BM_WebRtcLossyPathWithoutCongestionControl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_WebRtcLossyPathWithCongestionControl(benchmark::State& state) { with_webrtc_pair(state, measure_lossy, "Y"); }
BENCHMARK(BM_WebRtcLossyPathWithCongestionControl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The resident memory 100 connected, idle connections (50 pairs) add, per
// connection.
void BM_WebRtcIdleConnections(benchmark::State& state) {
  constexpr int kPairs = 50;
  for (auto _ : state) {
    Loopback loop(report_failure);
    Status used = loop.use_native_stack();
    if (!used) {
      state.SkipWithError(used.error().message().c_str());
      return;
    }
    const long before = status_kib("VmRSS");
    std::vector<pvk_common::webrtc::test_loopback::Pair> pairs;
    for (int i = 0; i < kPairs; ++i) {
      auto connected = loop.run(loop.connect(kLimitMs), kLimitMs);
      if (!connected || !*connected) {
        state.SkipWithError(connected ? (*connected).error().message().c_str() : "connecting ran past its deadline");
        return;
      }
      pairs.push_back(std::move(**connected));
    }
    const long after = status_kib("VmRSS");
    state.counters["KiB_per_connection"] = double(after - before) / (2 * kPairs);
    pairs.clear();
    loop.stop();
  }
}
BENCHMARK(BM_WebRtcIdleConnections)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- TCP ----

asio::awaitable<Result<size_t>> size_of_next(FramedStream& s) {
  auto receiving = s.next();
  auto got = co_await std::move(receiving);
  if (!got) co_return std::move(got).error();
  if (!*got) co_return Error("end of stream");
  co_return (*got)->size();
}

Way way_of(FramedStream& from, FramedStream& to) {
  return Way{[&from](std::span<const uint8_t> m) { return from.send_raw(m); }, [&to] { return size_of_next(to); }};
}

// A FramedStream connected to one accepted on loopback, without keys.
struct TcpPair {
  std::optional<FramedStream> a, b;
};

asio::awaitable<Status> connect_tcp(asio::io_context& io, TcpPair& pair) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string target = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto connecting = FramedStream::connect(std::variant<pvk_common::tcp::SocketAddress, std::string>(target),
                                          std::nullopt, 2000);
  Result<FramedStream> s = co_await std::move(connecting);
  if (!s) co_return std::move(s).error();
  auto accepting = acceptor.async_accept(asio::use_awaitable);
  tcp::socket peer = co_await std::move(accepting);
  const auto here = pvk_common::tcp::from_endpoint(peer.local_endpoint());
  pair.a.emplace(std::move(*s));
  pair.b.emplace(std::make_unique<pvk_common::tcp::DuplexOf<tcp::socket>>(std::move(peer)), here);
  co_return pvk_common::ok();
}

void with_tcp_pair(benchmark::State& state, void (*measure)(benchmark::State&, Loopback&, const Link&)) {
  Loopback loop(report_failure);
  TcpPair pair;  // released before the loopback's io_context
  std::optional<Status> connected = loop.run(connect_tcp(loop.io(), pair), kLimitMs);
  if (!connected || !*connected) {
    state.SkipWithError(connected ? connected->error().message().c_str() : "connecting ran past its deadline");
    return;
  }
  const Link link{way_of(*pair.a, *pair.b), way_of(*pair.b, *pair.a)};
  measure(state, loop, link);
}

void BM_FramedStream(benchmark::State& state) { with_tcp_pair(state, measure_throughput); }
BENCHMARK(BM_FramedStream)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

void BM_FramedStreamRoundTrip64B(benchmark::State& state) { with_tcp_pair(state, measure_round_trip); }
BENCHMARK(BM_FramedStreamRoundTrip64B)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(500);

}  // namespace
