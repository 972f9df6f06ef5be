/*
 * Exercises the coroutine frame reader and writer over a connected pair of local sockets. Each
 * test spawns its coroutines on one io_context and then calls run(), which returns once they have
 * finished, so the results are checked after that. The sockets, flags and result containers live
 * in the test body and are captured by reference; they must outlive run().
 */
#include "libs/pvk_common/framed_asio.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <vector>

#include "libs/pvk_common/log/detached.h"

namespace pvk_common::bytes_codec {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

std::string payload_of(size_t n) {
  std::string s(n, '\0');
  // The factor 31 alone repeats every 256 bytes; adding i >> 10 shifts the pattern every 1024
  // bytes, so a displaced block shows. For example s[0] is 0 but s[1024] is 1.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + (i >> 10));
  return s;
}

std::span<const uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Frames written by the coroutine writer over a socket pair come out whole
// from the coroutine reader, large ones included, then the clean end.
TEST(FramedAsio, FramesCrossASocketPair) {
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  const std::vector<std::string> frames = {"", "x", payload_of(64), payload_of(70000), payload_of(1 << 20)};
  std::vector<std::string> got;
  bool read_done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    FrameWriter w;
    for (const auto& f : frames) {
      Status s = co_await async_write_frame(a, w, as_span(f));
      EXPECT_TRUE(s.ok());
    }
    // Closing after the last frame gives the reader its end of stream; without it the reading loop
    // would wait forever and run() would not return.
    a.close();
  }, pvk_common::log::Detached{});
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    FrameReader r;
    for (;;) {
      auto f = co_await async_read_frame(b, r);
      EXPECT_TRUE(f.ok());
      if (!f.ok() || !f->has_value()) break;
      got.push_back((*f)->to_string());
    }
    read_done = true;
  }, pvk_common::log::Detached{});
  io.run();
  EXPECT_TRUE(read_done);
  EXPECT_EQ(got, frames);
}

// The peer closing inside a frame is "bytes remaining on stream".
TEST(FramedAsio, CutFrame) {
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  asio::write(a, asio::buffer(std::string("\x14hel", 4)));
  a.close();
  // Stays empty if the read succeeds, and then the comparison below fails.
  std::optional<std::string> error;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    FrameReader r;
    auto f = co_await async_read_frame(b, r);
    if (!f.ok()) error = f.error().message();
  }, pvk_common::log::Detached{});
  io.run();
  EXPECT_EQ(error, "bytes remaining on stream");
}

}  // namespace
}  // namespace pvk_common::bytes_codec
