#include "libs/pvk_common/bytes_codec.h"

#include <algorithm>
#include <cstdlib>

namespace pvk_common::bytes_codec {

namespace {

// Blocks at least this large, filling at least half their buffer, leave the
// buffer with their allocation instead of being copied out.
constexpr size_t kMoveOutMin = 4096;



}  // namespace

// ---- Bytes ----

Bytes Bytes::uninitialized(size_t size, bool wipe) {
  Bytes b;
  b.buf_ = allocate_block(size, wipe);
  b.len_ = size;
  return b;
}

Bytes Bytes::copy_of(std::span<const uint8_t> bytes, bool wipe) {
  Bytes b = uninitialized(bytes.size(), wipe);
  if (!bytes.empty()) std::memcpy(b.buf_.get(), bytes.data(), bytes.size());
  return b;
}

Bytes Bytes::copy_of(std::string_view bytes, bool wipe) {
  return copy_of(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), wipe);
}

Bytes::Bytes(Bytes&& o) noexcept : buf_(std::move(o.buf_)), off_(o.off_), len_(o.len_) {
  o.off_ = o.len_ = 0;
}

Bytes& Bytes::operator=(Bytes&& o) noexcept {
  if (this != &o) {
    buf_ = std::move(o.buf_);
    off_ = o.off_;
    len_ = o.len_;
    o.off_ = o.len_ = 0;
  }
  return *this;
}

void Bytes::advance(size_t n) {
  if (n > len_) std::abort();
  off_ += n;
  len_ -= n;
}

void Bytes::truncate(size_t n) {
  if (n > len_) std::abort();
  len_ = n;
}

// ---- BytesMut ----

void BytesMut::reserve(size_t additional) {
  if (cap_ - tail_ >= additional) return;
  const size_t len = size();
  // Enough room once the data moves to the front, and the data is small next
  // to the allocation: move it instead of growing.
  if (cap_ - len >= additional && len <= cap_ / 2) {
    if (len > 0) std::memmove(buf_.get(), buf_.get() + head_, len);
    // What stays behind the moved data is a stale copy of it.
    if (wiping_ && tail_ > len) wipe_bytes(buf_.get() + len, tail_ - len);
    head_ = 0;
    tail_ = len;
    return;
  }
  // Grow with the data held, never more than twice it beyond the request.
  if (additional > std::numeric_limits<size_t>::max() - len) std::abort();
  const size_t new_cap = std::max(len + additional, len * 2);
  if (!wiping_ && buf_) {
    // In place where the allocator can, so that a large frame does not cost
    // its old and its new block at once.
    if (head_ > 0 && len > 0) std::memmove(buf_.get(), buf_.get() + head_, len);
    buf_ = resize_block(std::move(buf_), new_cap);
    cap_ = new_cap;
    head_ = 0;
    tail_ = len;
    return;
  }
  auto fresh = allocate_block(new_cap, wiping_);
  if (len > 0) std::memcpy(fresh.get(), buf_.get() + head_, len);
  buf_ = std::move(fresh);
  cap_ = new_cap;
  head_ = 0;
  tail_ = len;
}

void BytesMut::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  reserve(bytes.size());
  std::memcpy(buf_.get() + tail_, bytes.data(), bytes.size());
  tail_ += bytes.size();
}

void BytesMut::append(std::string_view bytes) {
  append(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

void BytesMut::commit(size_t n) {
  if (n > cap_ - tail_) std::abort();
  tail_ += n;
}

void BytesMut::consume(size_t n) {
  if (n > size()) std::abort();
  if (wiping_) wipe_bytes(buf_.get() + head_, n);
  head_ += n;
  if (head_ == tail_) head_ = tail_ = 0;
}

Bytes BytesMut::split_to(size_t n) {
  if (n > size()) std::abort();
  const size_t rest = size() - n;
  if (n < kMoveOutMin || n < cap_ / 2 || rest >= n) {
    Bytes b = Bytes::copy_of(std::span<const uint8_t>(data(), n), wiping_);
    consume(n);
    return b;
  }
  // The block keeps the allocation; what follows it (smaller) moves to a new one.
  Bytes b;
  b.off_ = head_;
  b.len_ = n;
  ByteBlock fresh = allocate_block(0, wiping_);
  size_t fresh_cap = 0;
  if (rest > 0) {
    fresh_cap = std::max(rest, kBufferCapacity);
    fresh = allocate_block(fresh_cap, wiping_);
    std::memcpy(fresh.get(), buf_.get() + head_ + n, rest);
    // The copy moved on: the block keeps only its own bytes.
    if (wiping_) wipe_bytes(buf_.get() + head_ + n, rest);
  }
  b.buf_ = std::move(buf_);
  buf_ = std::move(fresh);
  cap_ = fresh_cap;
  head_ = 0;
  tail_ = rest;
  return b;
}

// ---- BytesCodec ----

size_t header_length(size_t n) {
  if (n <= 0x3F) return 1;
  if (n <= 0x3FFF) return 2;
  if (n <= 0x3FFFFF) return 3;
  if (n <= kMaxFrameLength) return 4;
  return 0;
}

size_t encode_header(size_t n, uint8_t (&out)[4]) {
  const size_t h = header_length(n);
  if (h == 0) return 0;
  const uint32_t v = (static_cast<uint32_t>(n) << 2) | static_cast<uint32_t>(h - 1);
  for (size_t i = 0; i < h; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return h;
}

Status BytesCodec::encode(std::span<const uint8_t> payload, BytesMut& out) const {
  if (raw_) {
    out.append(payload);
    return ok();
  }
  const size_t n = payload.size();
  uint8_t header[4];
  const size_t h = encode_header(n, header);
  if (h == 0) return Error::io(IoKind::InvalidInput, "Overflow");
  out.reserve(h + n);
  uint8_t* dst = out.spare().data();
  std::memcpy(dst, header, h);
  if (n > 0) std::memcpy(dst + h, payload.data(), n);
  out.commit(h + n);
  return ok();
}

Result<std::optional<Bytes>> BytesCodec::decode(BytesMut& in) {
  if (raw_) {
    if (in.empty()) return std::optional<Bytes>();
    return std::optional<Bytes>(in.split_to(in.size()));
  }
  if (state_ == State::Header) {
    if (in.empty()) return std::optional<Bytes>();
    const uint8_t* p = in.data();
    const size_t h = (p[0] & 3u) + 1;
    if (in.size() < h) return std::optional<Bytes>();
    uint32_t v = 0;
    for (size_t i = 0; i < h; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    const size_t n = v >> 2;
    if (n > max_packet_length_) return Error::io(IoKind::InvalidData, "Too big packet");
    in.consume(h);
    // Room for the body as it comes, but never the whole announced length
    // up front: a header alone must not make the buffer allocate 1 GiB.
    const size_t buffered = in.size();
    const size_t missing = n > buffered ? n - buffered : 0;
    in.reserve(std::min(missing, kMaxBodyReserve));
    state_ = State::Body;
    body_length_ = n;
  }
  if (in.size() < body_length_) return std::optional<Bytes>();
  state_ = State::Header;
  return std::optional<Bytes>(in.split_to(body_length_));
}

// ---- FrameReader ----

FrameReader::Step FrameReader::poll() {
  Step step;
  if (finished_) {
    step.kind = Step::End;
    return step;
  }
  auto r = codec_.decode(in_);
  if (!r.ok()) {
    finished_ = true;
    step.kind = Step::Failed;
    step.error = std::move(r).error();
    return step;
  }
  if (r->has_value()) {
    step.kind = Step::Frame;
    step.frame = std::move(**r);
    return step;
  }
  if (eof_) {
    finished_ = true;
    // A consumed header whose body never came is a cut frame too, even
    // though no byte of it is left in the buffer.
    if (in_.empty() && !codec_.in_body()) {
      step.kind = Step::End;
    } else {
      step.kind = Step::Failed;
      step.error = bytes_remaining_error();
    }
    return step;
  }
  return step;  // NeedRead
}

std::span<uint8_t> FrameReader::read_buffer() {
  if (in_.spare_capacity() == 0) in_.reserve(kBufferCapacity);
  return in_.spare();
}

void FrameReader::on_read(size_t n) {
  if (n == 0) {
    eof_ = true;
  } else {
    in_.commit(n);
  }
}

Error FrameWriter::write_zero_error() {
  return Error::io(IoKind::WriteZero, "failed to write frame to transport");
}

Error bytes_remaining_error() { return Error::io(IoKind::Other, "bytes remaining on stream"); }

}  // namespace pvk_common::bytes_codec
