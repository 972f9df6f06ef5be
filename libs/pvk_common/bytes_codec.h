// Length-prefixed frame codec: every frame is a 1- to 4-byte little-endian
// header (two low bits = header length - 1, the rest = payload length) followed
// by the payload. Frames TCP connections and every local IPC channel.
//
// The codec works between an owned frame type (Bytes) and a growable input or
// output buffer (BytesMut). FrameReader and FrameWriter hold the rules of the
// reading and writing loops without doing any I/O themselves, so any transport
// (blocking, Asio coroutines, a test script) can drive them; see framed_io.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/base/secret.h"

namespace pvk_common::bytes_codec {

// An owned block of bytes. Dropping a prefix (advance) or a suffix (truncate)
// moves nothing, so a frame can be split off a buffer or opened in place
// without copying its payload. A block made for secrets (the frames of the
// protected IPC channels) is wiped when it is released.
class Bytes {
 public:
  Bytes() = default;
  // A block of `size` bytes whose content is left unset (to be written).
  static Bytes uninitialized(size_t size, bool wipe = false);
  static Bytes copy_of(std::span<const uint8_t> bytes, bool wipe = false);
  static Bytes copy_of(std::string_view bytes, bool wipe = false);

  Bytes(Bytes&& o) noexcept;
  Bytes& operator=(Bytes&& o) noexcept;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  Bytes clone() const { return copy_of(span(), buf_.get_deleter().wipe); }

  uint8_t* data() { return buf_.get() + off_; }
  const uint8_t* data() const { return buf_.get() + off_; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::span<uint8_t> span() { return {data(), len_}; }
  std::span<const uint8_t> span() const { return {data(), len_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), len_}; }
  std::string to_string() const { return std::string(view()); }
  std::vector<uint8_t> to_vector() const { return {data(), data() + len_}; }

  // Drops the first n bytes (n <= size()).
  void advance(size_t n);
  // Keeps the first n bytes (n <= size()).
  void truncate(size_t n);

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  friend class BytesMut;
  ByteBlock buf_{nullptr, WipeOnFree{}};
  size_t off_ = 0;
  size_t len_ = 0;
};

// A growable byte buffer: data in [head, tail) of one allocation, spare
// capacity after it. Bytes are appended at the end and taken from the front.
// A buffer made for secrets (`wiping`) lets no byte outlive its use: consumed
// bytes are overwritten, every allocation is wiped when it is released (growth,
// moves, destruction), and the blocks split off it are made the same way.
class BytesMut {
 public:
  BytesMut() = default;
  explicit BytesMut(size_t capacity, bool wiping = false) : buf_(nullptr, WipeOnFree{0, wiping}), wiping_(wiping) {
    reserve(capacity);
  }

  const uint8_t* data() const { return buf_.get() + head_; }
  uint8_t* data() { return buf_.get() + head_; }
  size_t size() const { return tail_ - head_; }
  bool empty() const { return tail_ == head_; }
  std::span<const uint8_t> span() const { return {data(), size()}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), size()}; }
  // Bytes that can be appended without growing.
  size_t spare_capacity() const { return cap_ - tail_; }
  // Size of the allocation behind the buffer.
  size_t capacity() const { return cap_; }

  // Makes room for at least `additional` more bytes after the data.
  void reserve(size_t additional);
  void append(std::span<const uint8_t> bytes);
  void append(std::string_view bytes);

  // The spare capacity, to be filled by a read; then commit(n) the bytes read.
  std::span<uint8_t> spare() { return {buf_.get() + tail_, cap_ - tail_}; }
  void commit(size_t n);

  // Removes the first n bytes (n <= size()).
  void consume(size_t n);
  // Takes the first n bytes (n <= size()) off as an owned block. Large blocks
  // take the allocation along instead of being copied.
  Bytes split_to(size_t n);
  void clear() { consume(size()); }

 private:
  ByteBlock buf_{nullptr, WipeOnFree{}};
  bool wiping_ = false;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t tail_ = 0;
};

// Largest payload a header can announce: 2^30 - 1.
inline constexpr size_t kMaxFrameLength = (size_t{1} << 30) - 1;
// The decoder never reserves more than this ahead of the bytes it holds.
inline constexpr size_t kMaxBodyReserve = 0x40000;
// Starting capacity of the reader's and writer's buffers.
inline constexpr size_t kBufferCapacity = 8192;

// Header length (1 to 4) for a payload of n bytes; 0 when n > kMaxFrameLength.
size_t header_length(size_t n);
// Writes the shortest header for a payload of n bytes into `out` and returns
// its length; 0 (nothing written) when n > kMaxFrameLength.
size_t encode_header(size_t n, uint8_t (&out)[4]);

class BytesCodec {
 public:
  // Framed mode with no maximum packet length, as every codec of the system.
  BytesCodec() = default;
  explicit BytesCodec(size_t max_packet_length, bool raw = false)
      : max_packet_length_(max_packet_length), raw_(raw) {}
  static BytesCodec raw_mode() { return BytesCodec(std::numeric_limits<size_t>::max(), true); }

  size_t max_packet_length() const { return max_packet_length_; }
  bool raw() const { return raw_; }
  // A header has been consumed and its body is awaited.
  bool in_body() const { return state_ == State::Body; }

  // Appends the header and the payload (raw mode: the payload alone).
  // A payload over kMaxFrameLength fails with "Overflow" (kind InvalidInput)
  // and nothing is appended.
  Status encode(std::span<const uint8_t> payload, BytesMut& out) const;
  Status encode(std::string_view payload, BytesMut& out) const {
    return encode(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), out);
  }

  // Takes one frame off the front of `in`: a frame, nullopt when more bytes
  // are needed, or "Too big packet" (kind InvalidData) when the header
  // announces more than the maximum; then nothing is consumed.
  Result<std::optional<Bytes>> decode(BytesMut& in);

 private:
  enum class State { Header, Body };
  State state_ = State::Header;
  size_t body_length_ = 0;
  size_t max_packet_length_ = std::numeric_limits<size_t>::max();
  bool raw_ = false;
};

// The rules of the framing reader, without the I/O. Drive it like this:
//
//   for (;;) {
//     auto step = reader.poll();              // frame, error, end, or NeedRead
//     if (!step.need_read()) return step;
//     auto n = transport.read_some(reader.read_buffer());
//     if (failed) reader.on_read_error(); return the error;
//     reader.on_read(n);                       // 0 = the transport ended
//   }
class FrameReader {
 public:
  // `wiping`: the buffer and the frames read are made for secrets (BytesMut).
  explicit FrameReader(BytesCodec codec = {}, bool wiping = false) : codec_(codec), in_(kBufferCapacity, wiping) {}

  struct Step {
    enum Kind { NeedRead, Frame, End, Failed };
    Kind kind = NeedRead;
    Bytes frame;                // Frame
    std::optional<Error> error;  // Failed
    bool need_read() const { return kind == NeedRead; }
  };

  // The next result without reading: a frame, an error, the end of the stream,
  // or NeedRead. After an error or the end, every call reports the end.
  Step poll();
  // Spare capacity of the input buffer to read into (grown when full).
  std::span<uint8_t> read_buffer();
  // n bytes were read into read_buffer(); 0 means the transport ended.
  void on_read(size_t n);
  // The transport reported an error (the caller returns it); the reader is
  // failed from then on.
  void on_read_error() { finished_ = true; }

  const BytesMut& buffer() const { return in_; }
  BytesCodec& codec() { return codec_; }

 private:
  BytesCodec codec_;
  BytesMut in_;
  bool eof_ = false;       // the transport ended
  bool finished_ = false;  // an error or the end was reported
};

// The rules of the framing writer, without the I/O: queue() encodes a frame
// into the output buffer, then the caller writes pending() out, calling
// on_written(n) after each write, until it is empty, and flushes. A write of
// zero bytes is "failed to write frame to transport" (write_zero_error()).
class FrameWriter {
 public:
  // `wiping`: the output buffer is made for secrets (BytesMut).
  explicit FrameWriter(BytesCodec codec = {}, bool wiping = false) : codec_(codec), out_(kBufferCapacity, wiping) {}

  // True when the output buffer already holds kBufferCapacity bytes or more
  // (left from a failed write): write it out before queueing.
  bool must_drain_first() const { return out_.size() >= kBufferCapacity; }
  Status queue(std::span<const uint8_t> frame) { return codec_.encode(frame, out_); }
  Status queue(std::string_view frame) { return codec_.encode(frame, out_); }
  std::span<const uint8_t> pending() const { return out_.span(); }
  void on_written(size_t n) { out_.consume(n); }
  static Error write_zero_error();

  BytesCodec& codec() { return codec_; }

 private:
  BytesCodec codec_;
  BytesMut out_;
};

// The reader's error for a stream that ends inside a frame.
Error bytes_remaining_error();

}  // namespace pvk_common::bytes_codec
