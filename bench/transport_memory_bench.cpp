// Peak resident memory of the bounded reads of the network transport, for a
// peer that sends just under each limit: a WebSocket message (64 MiB, from
// python3-websockets, in 1 MiB fragments, and one refused past the limit), a
// frame of the TCP framed stream (1 GiB - 1) and an HTTP answer body (16 MiB,
// from Python's http.server). Each case reports the growth of the peak over
// the resident memory before it (the peak is reset between cases) as a ratio
// to the bytes received: about 1 means a read costs about its size. The cases
// "JustOverAPowerOfTwo" show the least favourable sizes for a buffer that
// doubles as it grows.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "libs/pvk_common/bytes_codec.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/tcp.h"
#include "libs/pvk_common/websocket.h"
#include "src/pvks_http/http_client.h"
#include "bench/process_memory.h"
#include "tests/support/daemons.h"
#include "libs/pvk_common/log/detached.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

using qx_bench::status_kib;

// Runs `body` with the peak reset first; reports the peak's growth over the
// resident memory at the start, in MiB and as a ratio to `bytes`.
void measure(benchmark::State& state, double bytes, const std::function<void()>& body) {
  for (auto _ : state) {
    qx_bench::reset_peak();
    const long before = status_kib("VmRSS");
    body();
    const double growth = double(status_kib("VmHWM") - before) / 1024;
    state.counters["peak_growth_MiB"] = growth;
    state.counters["peak_per_byte_received"] = growth * 1048576 / bytes;
  }
}

void run(const std::function<asio::awaitable<void>()>& body) {
  asio::io_context io;
  asio::co_spawn(io, body(), pvk_common::log::Detached{});
  io.run();
}

qx_test::WsServer& ws_server() {
  static qx_test::WsServer server;
  return server;
}

// One WebSocket message of `pieces` fragments of 1 MiB, read by WsStream::next.
void websocket_message(benchmark::State& state, int pieces) {
  ws_server();
  std::string outcome;
  measure(state, double(pieces) * 1048576, [&] {
    run([&]() -> asio::awaitable<void> {
      auto s = co_await pvk_common::websocket::WsStream::connect(
          fmt::format("ws://127.0.0.1:{}/ws/relay", ws_server().port()), std::nullopt, 10'000);
      if (!s) co_return;
      const std::string command = fmt::format("pieces:{}:1048576", pieces);
      (void)co_await s->send_bytes(std::span(reinterpret_cast<const uint8_t*>(command.data()), command.size()));
      auto frame = co_await s->next();
      outcome = !frame ? frame.error().message() : *frame ? fmt::format("{} bytes", (*frame)->size()) : "end";
    });
  });
  state.SetLabel(outcome);
}

void BM_WebSocketMessageJustUnderTheLimit(benchmark::State& state) { websocket_message(state, 63); }
void BM_WebSocketMessageRefusedPastTheLimit(benchmark::State& state) { websocket_message(state, 70); }
void BM_WebSocketMessageJustOverAPowerOfTwo(benchmark::State& state) { websocket_message(state, 33); }

// One frame of `size` bytes from a peer thread that writes it from a 1 MiB block,
// read by FramedStream::next.
void framed_stream_frame(benchmark::State& state, size_t size) {
  std::string outcome;
  measure(state, double(size), [&] {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t port = acceptor.local_endpoint().port();
    std::thread peer([&] {
      asio::io_context pio;
      tcp::socket s(pio);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      uint8_t header[4];
      const size_t h = pvk_common::bytes_codec::encode_header(size, header);
      asio::write(s, asio::buffer(header, h));
      std::string block(1 << 20, 'x');
      for (size_t left = size; left > 0;) {
        const size_t n = std::min(left, block.size());
        asio::write(s, asio::buffer(block.data(), n));
        left -= n;
      }
    });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
          pvk_common::tcp::FramedStream framed(
              std::make_unique<pvk_common::tcp::DuplexOf<tcp::socket>>(std::move(s)),
              pvk_common::tcp::SocketAddress{"127.0.0.1", false, 0});
          auto frame = co_await framed.next();
          outcome = !frame ? frame.error().message() : *frame ? fmt::format("{} bytes", (*frame)->size()) : "end";
        },
        pvk_common::log::Detached{});
    io.run();
    peer.join();
  });
  state.SetLabel(outcome);
}

void BM_FramedStreamFrameJustUnderTheLimit(benchmark::State& state) {
  framed_stream_frame(state, pvk_common::bytes_codec::kMaxFrameLength);
}
void BM_FramedStreamFrameJustOverAPowerOfTwo(benchmark::State& state) {
  framed_stream_frame(state, (size_t(64) << 20) + 4096);
}

// An HTTP answer whose body is `size` bytes, collected by the HTTP client.
void http_body(benchmark::State& state, size_t size) {
  qx_test::TempDir dir;
  {
    std::ofstream out(dir / "body", std::ios::binary);
    const std::string block(size, 'x');
    out.write(block.data(), std::streamsize(block.size()));
  }
  qx_test::LoopbackDaemon server([&](uint16_t port) {
    return std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                    dir.path().string(), std::to_string(port)};
  });
  if (!server.ready()) {
    state.SkipWithError("http.server did not start");
    return;
  }
  std::string outcome;
  measure(state, double(size), [&] {
    using namespace libquendrix::pvks_http::http_client;
    auto r = create_http_client(TlsType::Plain, false).send("GET", fmt::format("http://127.0.0.1:{}/body", server.port()));
    outcome = std::holds_alternative<Response>(r) ? fmt::format("{} bytes", std::get<Response>(r).body.size())
                                                   : std::get<HttpError>(r).message;
  });
  state.SetLabel(outcome);
}

void BM_HttpBodyJustUnderTheLimit(benchmark::State& state) { http_body(state, (size_t(16) << 20) - 1); }
void BM_HttpBodyJustOverAPowerOfTwo(benchmark::State& state) { http_body(state, (size_t(8) << 20) + 4096); }

BENCHMARK(BM_WebSocketMessageJustUnderTheLimit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebSocketMessageRefusedPastTheLimit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramedStreamFrameJustUnderTheLimit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttpBodyJustUnderTheLimit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebSocketMessageJustOverAPowerOfTwo)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramedStreamFrameJustOverAPowerOfTwo)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttpBodyJustOverAPowerOfTwo)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
