// Decodes arbitrary bytes as a rendezvous message (and as key-exchange
// parameters). Whatever is accepted must encode, and the encoding must decode
// to an equal message that encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "libs/pvk_common/protos/rendezvous.h"

using pvk_common::protos::KeyExchangeParams;
using pvk_common::protos::RendezvousMessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  (void)KeyExchangeParams::parse_from_bytes(input);

  auto first = RendezvousMessage::parse_from_bytes(input);
  if (!first.ok()) return 0;
  auto bytes = first->write_to_bytes();
  if (!bytes.ok()) std::abort();
  auto second = RendezvousMessage::parse_from_bytes(*bytes);
  if (!second.ok() || !(*second == *first)) std::abort();
  auto again = second->write_to_bytes();
  if (!again.ok() || *again != *bytes) std::abort();
  return 0;
}
