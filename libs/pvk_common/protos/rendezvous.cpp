/*
 * Joins the message structs to the codec: encode and decode walk a type's field table, and a
 * failure comes back to the caller in the Result.
 */
#include "libs/pvk_common/protos/rendezvous.h"

#include "libs/pvk_common/protos/codec.h"

namespace pvk_common::protos {

Result<std::vector<uint8_t>> RendezvousMessage::write_to_bytes() const { return encode(*this); }

Result<RendezvousMessage> RendezvousMessage::parse_from_bytes(std::span<const uint8_t> bytes) {
  return decode<RendezvousMessage>(bytes);
}

Result<KeyExchangeParams> KeyExchangeParams::parse_from_bytes(std::span<const uint8_t> bytes) {
  return decode<KeyExchangeParams>(bytes);
}

}  // namespace pvk_common::protos
