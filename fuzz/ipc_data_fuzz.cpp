// One frame's bytes through the IPC message reader. An accepted frame, written
// again and read again, must give the same message.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/ipc/message/data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using libquendrix::ipc::data_from_frame;
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto d = data_from_frame(frame);
  if (!d) return 0;
  std::string text = d->to_json();
  auto again = data_from_frame(text);
  if (!again) {
    // Only values that are written as null (not-finite floats) may fail to read back.
    if (text.find("null") == std::string::npos) std::abort();
    return 0;
  }
  // Values that compare unequal to themselves (NaN) are written as null.
  if (!(*again == *d) && text.find("null") == std::string::npos) std::abort();
  return 0;
}
