/*
 * Decodes protobuf primitives from a byte span and carries unknown fields through to re-encoding.
 * Reads advance one cursor, which never passes the nearer of the current body's end and the
 * input's end; the bounds checks subtract on the strength of that. A failed read records the first
 * error and returns false, after which the reader must not be used further, since position and
 * depth are not rolled back. For writing, the size pass and the write pass over unknown fields
 * must agree byte for byte, or encoding aborts.
 */
#include "libs/pvk_common/protos/codec.h"

#include "libs/pvk_common/base/utf8.h"

namespace pvk_common::protos {

bool Reader::read_tag(uint32_t& number, uint32_t& wire_type) {
  uint32_t tag;
  if (!read_varint32(tag)) return false;
  // The low three bits are the wire type, the rest the field number: tag 0x0A gives number 1 and
  // wire type 2.
  number = tag >> 3;
  wire_type = tag & 7;
  if (number == 0 || wire_type > 5) return fail(DecodeError::IncorrectTag);
  return true;
}

bool Reader::read_varint32(uint32_t& v) {
  uint32_t out = 0;
  for (int i = 0; i < 5; ++i) {
    if (pos_ >= end()) return fail(DecodeError::UnexpectedEof);
    uint8_t b = data_[pos_++];
    // The fifth byte carries the top four bits and ends the varint.
    if (i == 4 && b > 15) return fail(DecodeError::IncorrectVarint);
    // Seven bits per byte, lowest group first: AC 02 gives 0x2C | (2 << 7) = 300. At the fifth
    // byte the shift is 28, leaving room for four bits, so a larger byte, or one with its
    // continuation bit set, has been refused above.
    out |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) break;
  }
  v = out;
  return true;
}

bool Reader::read_varint64(uint64_t& v) {
  // One-byte values take this short path. Anything else, empty input included, goes to the slow
  // path with no byte consumed, so that one starts from the first byte and reports the errors.
  if (pos_ < end() && data_[pos_] < 0x80) {
    v = data_[pos_++];
    return true;
  }
  return read_varint_slow(v);
}

bool Reader::read_varint_slow(uint64_t& v) {
  uint64_t out = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= end()) return fail(DecodeError::UnexpectedEof);
    uint8_t b = data_[pos_++];
    // The tenth byte carries the top bit and ends the varint.
    if (i == 9 && b > 1) return fail(DecodeError::IncorrectVarint);
    // The tenth byte is shifted by 63, so only its lowest bit fits.
    out |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) break;
  }
  v = out;
  return true;
}

bool Reader::read_fixed32(uint32_t& v) {
  if (end() - pos_ < 4) return fail(DecodeError::UnexpectedEof);
  v = 0;
  // Assembled by shifts, so the result does not depend on the host's byte order: 78 56 34 12 gives
  // 0x12345678.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(data_[pos_ + i]) << (8 * i);
  pos_ += 4;
  return true;
}

bool Reader::read_fixed64(uint64_t& v) {
  if (end() - pos_ < 8) return fail(DecodeError::UnexpectedEof);
  v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
  pos_ += 8;
  return true;
}

bool Reader::read(int32_t& v) {
  uint64_t raw;
  if (!read_varint64(raw)) return false;
  // Negative values travel sign-extended to 64 bits, so -1 arrives as a ten-byte varint and is in
  // range here. 2147483648 is one too large; it is remembered because the error text quotes it.
  auto s = static_cast<int64_t>(raw);
  if (s < INT32_MIN || s > INT32_MAX) {
    bad_value_ = s;
    return fail(DecodeError::ValueTooLargeI32);
  }
  v = static_cast<int32_t>(s);
  return true;
}

bool Reader::read(int64_t& v) {
  uint64_t raw;
  if (!read_varint64(raw)) return false;
  // Plain two's complement, with no zigzag step, matching what write_value emits.
  v = static_cast<int64_t>(raw);
  return true;
}

bool Reader::read(bool& v) {
  uint64_t raw;
  if (!read_varint64(raw)) return false;
  // Any nonzero varint counts as true, although the writer emits only 1.
  v = raw != 0;
  return true;
}

// The result points into the input and is not a copy, so callers copy whatever must outlive it.
// The enclosing body is checked before the input: with 5 bytes left in the body, a length of 6 is
// a truncated message. Where only the input falls short, the declared length picks the error, so
// 100 gives an unexpected EOF and 10,000,000 a truncated message.
bool Reader::read_payload(std::span<const uint8_t>& out) {
  uint32_t len;
  if (!read_varint32(len)) return false;
  if (limit_ != kNoLimit && len > limit_ - pos_) return fail(DecodeError::TruncatedMessage);
  if (len > size_ - pos_)
    return fail(len >= kLargePayload ? DecodeError::TruncatedMessage : DecodeError::UnexpectedEof);
  // The payload is all present, so allocating its declared length is safe.
  out = {data_ + pos_, len};
  pos_ += len;
  return true;
}

bool Reader::read(std::string& v) {
  std::span<const uint8_t> p;
  if (!read_payload(p)) return false;
  std::string_view text(reinterpret_cast<const char*>(p.data()), p.size());
  // Checked before assigning, so a refused string leaves `v` as it was.
  if (!is_valid_utf8(text)) return fail(DecodeError::InvalidUtf8);
  v.assign(text);
  return true;
}

bool Reader::read(Bytes& v) {
  std::span<const uint8_t> p;
  if (!read_payload(p)) return false;
  v = Bytes::copy_of(p);
  return true;
}

// Narrows the limit to the nested body and hands back the outer one, which must go to the matching
// leave_nested. At position 10, a length of 5 sets the limit to 15. A body running past the input
// is not refused here; leave_nested finds that out. With 100 levels open, the next is refused.
bool Reader::enter_nested(size_t& saved) {
  if (depth_ >= kRecursionLimit) return fail(DecodeError::OverRecursionLimit);
  uint64_t len;
  if (!read_varint64(len)) return false;
  // Tested before the addition below, which could otherwise wrap to a small end and pass the limit
  // check.
  if (len > std::numeric_limits<uint64_t>::max() - pos_) return fail(DecodeError::LimitOverflow);
  uint64_t new_end = pos_ + len;
  if (limit_ != kNoLimit && new_end > limit_) return fail(DecodeError::NewLimitGreater);
  ++depth_;
  saved = limit_;
  limit_ = new_end;
  return true;
}

bool Reader::leave_nested(size_t saved) {
  // Reading stopped at the end of the input before the declared end: the
  // body was cut short and is refused rather than taken as a shorter message.
  if (pos_ != limit_) return fail(DecodeError::UnexpectedEof);
  limit_ = saved;
  --depth_;
  return true;
}

// Values are decoded in full even though they are dropped, so a malformed one inside a group is
// still an error. Calls itself through skip_group for nested groups; the depth count bounds that
// recursion.
bool Reader::skip_field(uint32_t wire_type) {
  switch (static_cast<WireType>(wire_type)) {
    case WireType::Varint: {
      uint64_t v;
      return read_varint64(v);
    }
    case WireType::Fixed64: {
      uint64_t v;
      return read_fixed64(v);
    }
    case WireType::LengthDelimited: {
      std::span<const uint8_t> p;
      return read_payload(p);
    }
    case WireType::Fixed32: {
      uint32_t v;
      return read_fixed32(v);
    }
    case WireType::StartGroup:
      return skip_group();
    case WireType::EndGroup:
      break;
  }
  return fail(DecodeError::UnexpectedWireType);
}

// Reads past a group up to the next end-group tag; each group counts one
// level of nesting. A group that the end of the input or of the enclosing
// body cuts short is refused.
bool Reader::skip_group() {
  // Groups share the depth count with nested messages: 60 messages deep, 40 levels remain for
  // groups.
  if (depth_ >= kRecursionLimit) return fail(DecodeError::OverRecursionLimit);
  ++depth_;
  for (;;) {
    if (at_end()) return fail(DecodeError::UnexpectedEof);
    uint32_t number, wt;
    if (!read_tag(number, wt)) return false;
    // Must come before skip_field, which treats an end-group tag as an error.
    if (wt == static_cast<uint32_t>(WireType::EndGroup)) break;
    if (!skip_field(wt)) return false;
  }
  --depth_;
  return true;
}

// Called with the tag already consumed, when no row of the message took the field. A known number
// with an unexpected wire type therefore lands here too and is stored, not refused.
bool Reader::read_unknown(uint32_t number, uint32_t wire_type, UnknownFields& store) {
  switch (static_cast<WireType>(wire_type)) {
    case WireType::Varint: {
      uint64_t v;
      if (!read_varint64(v)) return false;
      store.add_varint(number, v);
      return true;
    }
    case WireType::Fixed64: {
      uint64_t v;
      if (!read_fixed64(v)) return false;
      store.add_fixed64(number, v);
      return true;
    }
    case WireType::LengthDelimited: {
      std::span<const uint8_t> p;
      if (!read_payload(p)) return false;
      // Copied because the payload is a view of the input, which the stored fields may outlive.
      store.add_length_delimited(number, Bytes::copy_of(p));
      return true;
    }
    case WireType::Fixed32: {
      uint32_t v;
      if (!read_fixed32(v)) return false;
      store.add_fixed32(number, v);
      return true;
    }
    case WireType::StartGroup:
      return skip_group();  // groups are not kept
    // An end-group tag with no open group is refused; the matching ones are consumed in
    // skip_group.
    case WireType::EndGroup:
      break;
  }
  return fail(DecodeError::UnexpectedWireType);
}

Error Reader::error() const {
  const char* text = "Unexpected EOF";
  switch (error_) {
    case DecodeError::None:
    case DecodeError::UnexpectedEof:
      break;
    case DecodeError::UnexpectedWireType:
      text = "Unexpected wire type";
      break;
    case DecodeError::IncorrectTag:
      text = "Incorrect tag";
      break;
    case DecodeError::IncorrectVarint:
      text = "Incorrect varint";
      break;
    case DecodeError::InvalidUtf8:
      text = "Invalid UTF-8 sequence";
      break;
    case DecodeError::OverRecursionLimit:
      text = "Over recursion limit";
      break;
    case DecodeError::TruncatedMessage:
      text = "Truncated message";
      break;
    case DecodeError::LimitOverflow:
      text = "Limit overflow";
      break;
    case DecodeError::NewLimitGreater:
      text = "New limit must not be greater than current limit";
      break;
    case DecodeError::ValueTooLargeI32:
      // Returns directly because this text is built from the offending value, while the others are
      // fixed.
      return Error::io(IoKind::InvalidData, fmt::format("Value too large for i32: {}", bad_value_));
  }
  return Error::io(IoKind::InvalidData, text);
}

uint64_t unknown_fields_size(const UnknownFields& u) {
  uint64_t n = 0;
  for (const auto& [number, v] : u.entries()) {
    // The wire type sits in the low three bits and does not change the tag's length, so one size
    // serves all four kinds. Number 16 gives 16 << 3 = 128, a two-byte tag, and so 6 bytes for
    // each 32-bit value.
    const uint64_t tag = tag_size(number);
    n += v.fixed32.size() * (tag + 4);
    n += v.fixed64.size() * (tag + 8);
    for (uint64_t x : v.varint) n += tag + varint_size(x);
    for (const auto& b : v.length_delimited) n += tag + varint_size(b.size()) + b.size();
  }
  return n;
}

// Field number by field number (ascending); per number the 32-bit values,
// the 64-bit values, the varints, then the length-delimited payloads.
void write_unknown_fields(Writer& w, const UnknownFields& u) {
  // The writer has no bounds of its own, so whatever is written here must be counted in
  // unknown_fields_size. Grouping by kind means a varint read before a 32-bit value of the same
  // number is written after it.
  for (const auto& [number, v] : u.entries()) {
    for (uint32_t x : v.fixed32) {
      w.tag(number, WireType::Fixed32);
      w.fixed32(x);
    }
    for (uint64_t x : v.fixed64) {
      w.tag(number, WireType::Fixed64);
      w.fixed64(x);
    }
    for (uint64_t x : v.varint) {
      w.tag(number, WireType::Varint);
      w.varint(x);
    }
    for (const auto& b : v.length_delimited) {
      w.tag(number, WireType::LengthDelimited);
      w.varint(b.size());
      w.raw(b.data(), b.size());
    }
  }
}

// Returned by encode before anything is written: the size caches hold 32 bits and are capped for
// such a message, so a write pass could not rely on them.
Error body_too_large() {
  return Error::io(IoKind::InvalidInput, "message body of 4 GiB or more cannot be encoded");
}

}  // namespace pvk_common::protos
