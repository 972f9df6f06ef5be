// The CONNECT reply head check fed arbitrary bytes: no crash, and every verdict
// is success or one of the documented errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/pvk_common/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using K = pvk_common::proxy::ProxyError::Kind;
  auto e = pvk_common::proxy::check_connect_reply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (e && e->kind() != K::HttpParseError && e->kind() != K::NoHttpCode && e->kind() != K::HttpCode200) std::abort();
  return 0;
}
