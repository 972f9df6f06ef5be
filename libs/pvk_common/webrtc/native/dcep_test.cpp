/*
 * Checks the open message's encoder and decoder against wire bytes written out by hand, so a
 * mistake made the same way in both directions still shows. One table runs each case through
 * encoding and then decoding; a second feeds the decoder malformed input, and a last check covers
 * an oversized reliability value.
 */
#include "libs/pvk_common/webrtc/native/dcep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pvk_common::webrtc::native {
namespace {

// Joins a header given as ints with a text tail. Each int keeps only its low byte, so table values
// belong in 0 to 255.
std::vector<uint8_t> bytes(std::initializer_list<int> head, const std::string& tail) {
  std::vector<uint8_t> out;
  for (int b : head) out.push_back(uint8_t(b));
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// DATA_CHANNEL_OPEN as RFC 8832 section 5.1 lays it out: type 0x03, channel
// type, priority (2 bytes), reliability parameter (4), label length (2),
// protocol length (2), label, protocol.
TEST(ChannelOpenMessage, TheLayoutOfRfc8832BothWays) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    ChannelOpen open;
  };
  auto open = [](bool ordered, std::optional<uint16_t> rexmit, std::optional<uint16_t> life, uint16_t priority,
                 std::string label, std::string protocol) {
    ChannelOpen o;
    o.ordered = ordered;
    o.max_retransmits = rexmit;
    o.max_packet_lifetime_ms = life;
    o.priority = priority;
    o.label = std::move(label);
    o.protocol = std::move(protocol);
    return o;
  };
  // Multi-byte fields read high byte first: priority 0x01, 0x00 is 256, and lifetime 0x05, 0xDC is
  // 5 * 256 + 220 = 1500. Lengths 7 and 5 split "partialproto" into its two strings.
  const std::vector<Case> cases = {
      {"reliable", bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0}, "bootstrap"),
       open(true, std::nullopt, std::nullopt, 0, "bootstrap", "")},
      {"reliable unordered", bytes({0x03, 0x80, 0x01, 0x00, 0, 0, 0, 0, 0, 1, 0, 0}, "u"),
       open(false, std::nullopt, std::nullopt, 256, "u", "")},
      {"partial, retransmits", bytes({0x03, 0x01, 0, 0, 0, 0, 0, 2, 0, 7, 0, 5}, "partialproto"),
       open(true, 2, std::nullopt, 0, "partial", "proto")},
      {"unordered, lifetime", bytes({0x03, 0x82, 0, 0, 0, 0, 0x05, 0xDC, 0, 0, 0, 0}, ""),
       open(false, std::nullopt, 1500, 0, "", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_open(c.open), c.wire);
    auto decoded = decode_open(c.wire);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->ordered, c.open.ordered);
    EXPECT_EQ(decoded->max_retransmits, c.open.max_retransmits);
    EXPECT_EQ(decoded->max_packet_lifetime_ms, c.open.max_packet_lifetime_ms);
    EXPECT_EQ(decoded->priority, c.open.priority);
    EXPECT_EQ(decoded->label, c.open.label);
    EXPECT_EQ(decoded->protocol, c.open.protocol);
  }
}

TEST(ChannelOpenMessage, RefusesWhatIsNotOne) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
  };
  // The short header has 11 bytes, one too few. The next two state label lengths of 4 and 2 for
  // three bytes, missing the exact total from either side. The last has a valid length, so only
  // its channel type can refuse it.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"an acknowledgement", {0x02}},
      {"short header", bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "")},
      {"label past the end", bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0}, "abc")},
      {"bytes left over", bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}, "abc")},
      {"unknown channel type", bytes({0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_open(c.wire));
  }
  // A reliability value past 16 bits is clamped.
  auto big = decode_open(bytes({0x03, 0x01, 0, 0, 0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0}, ""));
  // The parameter here is 65536; keeping just its low 16 bits would give 0, meaning no
  // retransmissions at all.
  ASSERT_TRUE(big);
  EXPECT_EQ(big->max_retransmits, 65535);
}

}  // namespace
}  // namespace pvk_common::webrtc::native
