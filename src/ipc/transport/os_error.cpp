#include "src/ipc/transport/os_error.h"

#include "libs/pvk_common/base/utf8.h"

namespace libquendrix::ipc {

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    size_t ok = pvk_common::utf8_valid_prefix(bytes);
    out.append(bytes.substr(0, ok));
    bytes.remove_prefix(ok);
    if (bytes.empty()) break;
    // Replace one maximal invalid sequence: the lead byte and the continuation
    // bytes that follow it without completing a character.
    size_t n = 1;
    while (n < bytes.size() && n < 4 && (uint8_t(bytes[n]) & 0xC0) == 0x80 &&
           pvk_common::utf8_valid_prefix(bytes.substr(0, n + 1)) == 0 && (uint8_t(bytes[0]) & 0xC0) == 0xC0) {
      ++n;
    }
    out.append("\xEF\xBF\xBD");
    bytes.remove_prefix(n);
  }
  return out;
}

}  // namespace libquendrix::ipc
