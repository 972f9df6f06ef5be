// The hardware-codec record reader fed arbitrary bytes. Checks: no crash; a
// record that reads writes to a compact form that reads back to the same record
// and writes the same text again (both layouts).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/vcodec/hwcodec.h"

using vcodec::common::hwcodec::HwCodecConfig;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto r = HwCodecConfig::from_json(input);
  if (!r) return 0;
  const std::string compact = r->to_json();
  auto again = HwCodecConfig::from_json(compact);
  if (!again || !(*again == *r) || again->to_json() != compact) std::abort();
  auto pretty = HwCodecConfig::from_json(r->to_json_pretty());
  if (!pretty || !(*pretty == *r)) std::abort();
  return 0;
}
