// The framing reader and writer over a blocking transport. A transport is any
// type with
//   Result<size_t> read_some(std::span<uint8_t>);        // 0 = end of stream
//   Result<size_t> write_some(std::span<const uint8_t>);
//   Status flush();
// The Asio coroutine versions are in framed_asio.h.
#pragma once

#include <optional>
#include <span>

#include "libs/pvk_common/bytes_codec.h"

namespace pvk_common::bytes_codec {

// The next frame, nullopt at the end of the stream, or an error.
template <class Transport>
Result<std::optional<Bytes>> read_frame(Transport& transport, FrameReader& reader) {
  for (;;) {
    FrameReader::Step step = reader.poll();
    switch (step.kind) {
      case FrameReader::Step::Frame:
        return std::optional<Bytes>(std::move(step.frame));
      case FrameReader::Step::End:
        return std::optional<Bytes>();
      case FrameReader::Step::Failed:
        return std::move(*step.error);
      case FrameReader::Step::NeedRead:
        break;
    }
    Result<size_t> n = transport.read_some(reader.read_buffer());
    if (!n.ok()) {
      reader.on_read_error();
      return std::move(n).error();
    }
    reader.on_read(*n);
  }
}

// Writes out whatever the writer holds, then flushes.
template <class Transport>
Status drain(Transport& transport, FrameWriter& writer) {
  while (!writer.pending().empty()) {
    Result<size_t> n = transport.write_some(writer.pending());
    if (!n.ok()) return std::move(n).error();
    if (*n == 0) return FrameWriter::write_zero_error();
    writer.on_written(*n);
  }
  return transport.flush();
}

// Encodes the frame and writes it out completely before returning.
template <class Transport>
Status write_frame(Transport& transport, FrameWriter& writer, std::span<const uint8_t> frame) {
  if (writer.must_drain_first()) {
    if (Status s = drain(transport, writer); !s.ok()) return s;
  }
  if (Status s = writer.queue(frame); !s.ok()) return s;
  return drain(transport, writer);
}

}  // namespace pvk_common::bytes_codec
