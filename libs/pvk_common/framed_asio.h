// The framing reader and writer over an Asio stream (TCP socket, local
// socket, TLS stream, tunnel), as C++20 coroutines. Include only where Asio is
// already in use; bytes_codec.h stays free of it.
//
// A read abandoned by cancellation (a deadline) loses nothing: bytes are
// handed to the reader only when a read completes, so the next call carries on.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <span>

#include "libs/pvk_common/bytes_codec.h"

namespace pvk_common::bytes_codec {

// An Asio error as the system's error: OS errors keep their errno and kind.
inline Error error_from_asio(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  return Error::io(IoKind::Other, ec.message());
}

// The next frame, nullopt at the end of the stream, or an error.
template <class AsyncStream>
boost::asio::awaitable<Result<std::optional<Bytes>>> async_read_frame(AsyncStream& stream,
                                                                       FrameReader& reader) {
  for (;;) {
    FrameReader::Step step = reader.poll();
    switch (step.kind) {
      case FrameReader::Step::Frame:
        co_return std::optional<Bytes>(std::move(step.frame));
      case FrameReader::Step::End:
        co_return std::optional<Bytes>();
      case FrameReader::Step::Failed:
        co_return std::move(*step.error);
      case FrameReader::Step::NeedRead:
        break;
    }
    std::span<uint8_t> buf = reader.read_buffer();
    auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(buf.data(), buf.size()),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::eof) {
      reader.on_read(0);
      continue;
    }
    if (ec) {
      // A read cancelled by a deadline leaves the reader as it was: the next
      // call carries on.
      if (ec != boost::asio::error::operation_aborted) reader.on_read_error();
      co_return error_from_asio(ec);
    }
    reader.on_read(n);
  }
}

// Writes out whatever the writer holds.
template <class AsyncStream>
boost::asio::awaitable<Status> async_drain(AsyncStream& stream, FrameWriter& writer) {
  while (!writer.pending().empty()) {
    std::span<const uint8_t> out = writer.pending();
    auto [ec, n] = co_await stream.async_write_some(boost::asio::buffer(out.data(), out.size()),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return error_from_asio(ec);
    if (n == 0) co_return FrameWriter::write_zero_error();
    writer.on_written(n);
  }
  co_return ok();
}

// Encodes the frame and returns once all of it has been written.
template <class AsyncStream>
boost::asio::awaitable<Status> async_write_frame(AsyncStream& stream, FrameWriter& writer,
                                                 std::span<const uint8_t> frame) {
  if (writer.must_drain_first()) {
    Status s = co_await async_drain(stream, writer);
    if (!s.ok()) co_return s;
  }
  if (Status s = writer.queue(frame); !s.ok()) co_return s;
  co_return co_await async_drain(stream, writer);
}

}  // namespace pvk_common::bytes_codec
