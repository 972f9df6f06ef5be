// The data channel establishment protocol's messages (RFC 8832), carried on
// the channel's own stream with payload identifier 50.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pvk_common::webrtc::native {

inline constexpr uint8_t kDcepAck = 0x02;
inline constexpr uint8_t kDcepOpen = 0x03;

struct ChannelOpen {
  bool ordered = true;
  std::optional<uint16_t> max_retransmits;
  std::optional<uint16_t> max_packet_lifetime_ms;
  uint16_t priority = 0;
  std::string label;
  std::string protocol;
};

std::vector<uint8_t> encode_open(const ChannelOpen& open);

// A DATA_CHANNEL_OPEN message; nothing when the bytes are not one (wrong type,
// unknown channel type, lengths past the end, bytes left over). A reliability
// value over 65535 is clamped.
std::optional<ChannelOpen> decode_open(std::span<const uint8_t> message);

}  // namespace pvk_common::webrtc::native
