// The grant-set and older-list readers on arbitrary text: no crash, and whatever
// reads as a grant set writes out to a text that reads back to the same set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/trusted_devices/grants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libquendrix::trusted_devices;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto g = Grants::from_json(text);
  if (g.ok()) {
    auto again = Grants::from_json(g->to_json());
    if (!again.ok() || !(*again == *g)) std::abort();
    Grants pruned = *g;
    pruned.prune(1'800'000'000'000);
    (void)pruned.active_records(1'800'000'000'000);
  }
  (void)LegacyDevice::list_from_json(text);
  return 0;
}
