// The decoder of data-channel open messages fed arbitrary bytes. Checks: no
// crash; a decoded message encodes to bytes that decode to the same channel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "libs/pvk_common/webrtc/native/dcep.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pvk_common::webrtc::native;
  auto open = decode_open(std::span<const uint8_t>(data, size));
  if (!open) return 0;
  check(!(open->max_retransmits && open->max_packet_lifetime_ms));
  const auto bytes = encode_open(*open);
  auto again = decode_open(bytes);
  check(again.has_value());
  check(again->ordered == open->ordered && again->priority == open->priority);
  check(again->max_retransmits == open->max_retransmits);
  check(again->max_packet_lifetime_ms == open->max_packet_lifetime_ms);
  check(again->label == open->label && again->protocol == open->protocol);
  return 0;
}
