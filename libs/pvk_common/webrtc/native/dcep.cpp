/*
 * Turns a ChannelOpen into the bytes of an open message and back. Both directions share one
 * layout: a fixed 12-byte header with its integers high byte first, then the label and the
 * protocol back to back without terminators. Neither function keeps state between calls.
 */
#include "libs/pvk_common/webrtc/native/dcep.h"

#include <algorithm>

namespace pvk_common::webrtc::native {

namespace {

// Channel types: the low bits pick the reliability, 0x80 means unordered.
constexpr uint8_t kReliable = 0x00;
constexpr uint8_t kPartialRexmit = 0x01;
constexpr uint8_t kPartialTimed = 0x02;
constexpr uint8_t kUnordered = 0x80;
constexpr size_t kHeader = 12;

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

}  // namespace

std::vector<uint8_t> encode_open(const ChannelOpen& open) {
  uint8_t type = kReliable;
  uint32_t reliability = 0;
  // The header has room for one limit: with both set, the retransmit count wins and the lifetime
  // is not sent.
  if (open.max_retransmits) {
    type = kPartialRexmit;
    reliability = *open.max_retransmits;
  } else if (open.max_packet_lifetime_ms) {
    type = kPartialTimed;
    reliability = *open.max_packet_lifetime_ms;
  }
  if (!open.ordered) type |= kUnordered;
  // The length fields are 16 bits wide, so a longer string is cut to 65535 bytes; the stated
  // length and the bytes appended then still agree.
  const size_t label = std::min<size_t>(open.label.size(), 0xFFFF);
  const size_t protocol = std::min<size_t>(open.protocol.size(), 0xFFFF);
  std::vector<uint8_t> out;
  out.reserve(kHeader + label + protocol);
  out.push_back(kDcepOpen);
  out.push_back(type);
  put16(out, open.priority);
  put16(out, uint16_t(reliability >> 16));
  put16(out, uint16_t(reliability));
  put16(out, uint16_t(label));
  put16(out, uint16_t(protocol));
  out.insert(out.end(), open.label.begin(), open.label.begin() + ptrdiff_t(label));
  out.insert(out.end(), open.protocol.begin(), open.protocol.begin() + ptrdiff_t(protocol));
  return out;
}

std::optional<ChannelOpen> decode_open(std::span<const uint8_t> m) {
  // Size is tested first, so an empty span never reaches m[0] and the fixed header reads stay in
  // bounds.
  if (m.size() < kHeader || m[0] != kDcepOpen) return std::nullopt;
  const uint8_t type = m[1];
  const uint32_t reliability = uint32_t(m[4]) << 24 | uint32_t(m[5]) << 16 | uint32_t(m[6]) << 8 | m[7];
  const size_t label = size_t(m[8]) << 8 | m[9];
  const size_t protocol = size_t(m[10]) << 8 | m[11];
  if (m.size() != kHeader + label + protocol) return std::nullopt;
  ChannelOpen open;
  open.ordered = (type & kUnordered) == 0;
  open.priority = uint16_t(m[2] << 8 | m[3]);
  const uint16_t value = uint16_t(std::min<uint32_t>(reliability, 0xFFFF));
  // With the unordered bit masked off, 0x82 lands in the timed case, while 0x03 matches none and
  // is refused.
  switch (type & ~kUnordered) {
    case kReliable: break;
    case kPartialRexmit: open.max_retransmits = value; break;
    case kPartialTimed: open.max_packet_lifetime_ms = value; break;
    default: return std::nullopt;
  }
  open.label.assign(m.begin() + kHeader, m.begin() + ptrdiff_t(kHeader + label));
  open.protocol.assign(m.begin() + ptrdiff_t(kHeader + label), m.end());
  return open;
}

}  // namespace pvk_common::webrtc::native
