// Bytes per second through a FramedStream with sealed 64 KiB frames over
// loopback TCP, through a WsStream with the same frames over a loopback
// WebSocket, and a bare loopback TCP copy of the same bytes, in the same run.
// Read the results as ratios.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <vector>

#include "libs/pvk_common/tcp.h"
#include "libs/pvk_common/websocket.h"
#include "libs/pvk_common/log/detached.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using pvk_common::tcp::FramedStream;
using pvk_common::tcp::Key;
using pvk_common::tcp::SessionKeys;

constexpr size_t kFrame = 64 * 1024;
// With 65536-byte frames, one iteration moves 64 * 65536 = 4194304 payload bytes (4 MiB), so the
// cost of spawning two coroutines is spread over many frames.
constexpr int kFramesPerIteration = 64;

// Every call builds a separate SessionKeys from the same fixed key, so two ends that each call
// this can open what the other seals.
SessionKeys keys() {
  Key k{};
  k.fill(3);
  return SessionKeys::single_key(k);
}

// Each iteration: `send` and `receive` each run kFramesPerIteration times, side
// by side on `io`.
template <class Send, class Receive>
void pump(benchmark::State& state, asio::io_context& io, Send send, Receive receive) {
  for (auto _ : state) {
    // Both coroutines are queued before the context runs. They take turns on the one thread that
    // calls run(), so a sender suspended on a full socket buffer lets the receiver drain it. The
    // measured time therefore covers the work of both ends.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kFramesPerIteration; ++i) co_await send();
        },
        pvk_common::log::Detached{});
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kFramesPerIteration; ++i) co_await receive();
        },
        pvk_common::log::Detached{});
    io.run();
    // run() returns once both coroutines have finished and leaves the context stopped. Without
    // restart() the next run() would return at once and move no data.
    io.restart();
  }
  // Payload is counted once, not once per end, and anything that framing or sealing adds is left
  // out, so the three benchmarks share the same byte count.
  state.SetBytesProcessed(state.iterations() * int64_t(kFrame) * kFramesPerIteration);
}

void BM_FramedStreamSealed64KiB(benchmark::State& state) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back below to build the target.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string target = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::optional<FramedStream> sender, receiver;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto op = FramedStream::connect(std::variant<pvk_common::tcp::SocketAddress, std::string>(target),
                                        std::nullopt, 2000);
        auto s = co_await std::move(op);
        // Connecting first and accepting second works within one coroutine because the acceptor is
        // already listening, so the kernel can complete the TCP connection before it is accepted.
        tcp::socket peer = co_await acceptor.async_accept(asio::use_awaitable);
        // The address is read into a local because the next emplace moves the socket away.
        const auto here = pvk_common::tcp::from_endpoint(peer.local_endpoint());
        if (s.ok()) sender.emplace(std::move(*s));
        receiver.emplace(std::make_unique<pvk_common::tcp::DuplexOf<tcp::socket>>(std::move(peer)), here);
      },
      pvk_common::log::Detached{});
  io.run();
  io.restart();
  if (!sender || !receiver) {
    state.SkipWithError("no connection");
    return;
  }
  sender->set_keys(keys());
  receiver->set_keys(keys());
  const std::vector<uint8_t> payload(kFrame, 0x5a);
  pump(
      state, io, [&]() -> asio::awaitable<void> { (void)co_await sender->send_raw(payload); },
      [&]() -> asio::awaitable<void> { (void)co_await receiver->next(); });
}
BENCHMARK(BM_FramedStreamSealed64KiB)->Unit(benchmark::kMillisecond);

void BM_WsStreamSealed64KiB(benchmark::State& state) {
  namespace ws = boost::beast::websocket;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  std::optional<pvk_common::websocket::WsStream> sender;
  std::optional<ws::stream<tcp::socket>> receiver;
  // Accepting needs its own coroutine here: the client's connect waits for the WebSocket handshake
  // reply, which the server side sends only in async_accept below. Run one after the other, they
  // would wait on each other.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket peer = co_await acceptor.async_accept(asio::use_awaitable);
        receiver.emplace(std::move(peer));
        co_await receiver->async_accept(asio::use_awaitable);
      },
      pvk_common::log::Detached{});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await pvk_common::websocket::WsStream::connect(url, std::nullopt, 2000);
        if (s.ok()) sender.emplace(std::move(*s));
      },
      pvk_common::log::Detached{});
  io.run();
  io.restart();
  if (!sender || !receiver) {
    state.SkipWithError("no connection");
    return;
  }
  sender->set_keys(keys());
  // The receiving end is a plain Beast stream that knows nothing of the keys, so the frames are
  // opened by hand with this matching set.
  SessionKeys opener = keys();
  const std::vector<uint8_t> payload(kFrame, 0x5a);
  boost::beast::flat_buffer buffer;
  pump(
      state, io, [&]() -> asio::awaitable<void> { (void)co_await sender->send_raw(payload); },
      [&]() -> asio::awaitable<void> {
        // async_read appends to the buffer, so without this the earlier frames would still precede
        // the new one and be passed to decrypt with it.
        buffer.clear();
        co_await receiver->async_read(buffer, asio::use_awaitable);
        auto frame = pvk_common::bytes_codec::Bytes::copy_of(
            std::span<const uint8_t>(static_cast<const uint8_t*>(buffer.cdata().data()), buffer.cdata().size()));
        (void)opener.decrypt(frame);
      });
}
BENCHMARK(BM_WsStreamSealed64KiB)->Unit(benchmark::kMillisecond);

void BM_BareLoopbackCopy(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io), b(io);
  // The blocking connect returns before accept() is called because the listening socket queues the
  // connection. The context has not run yet, so no restart is needed before pump.
  a.connect(acceptor.local_endpoint());
  b = acceptor.accept();
  const std::vector<uint8_t> payload(kFrame, 0x5a);
  std::vector<uint8_t> in(kFrame);
  // async_write and async_read complete only after the full 65536 bytes, so each receive matches
  // one send although TCP keeps no message boundaries.
  pump(
      state, io, [&]() -> asio::awaitable<void> { co_await asio::async_write(a, asio::buffer(payload), asio::use_awaitable); },
      [&]() -> asio::awaitable<void> { co_await asio::async_read(b, asio::buffer(in), asio::use_awaitable); });
}
BENCHMARK(BM_BareLoopbackCopy)->Unit(benchmark::kMillisecond);

}  // namespace
