// The URL parser fed arbitrary bytes. Checks: no crash; a parsed URL's href
// parses again to the same href (the serialised form is a fixed point), with the
// same components; an error is one of the documented kinds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/pvk_common/url/url.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto u = pvk_common::url::parse(input);
  if (!u) {
    const std::string& m = u.error().message();
    check(m == "empty host" || m == "invalid port number" || m == "invalid IPv4 address" ||
          m == "invalid IPv6 address" || m == "invalid domain character" || m == "relative URL without a base" ||
          m.rfind("unsupported URL: ", 0) == 0);
    return 0;
  }
  const std::string href = u->href();
  auto again = pvk_common::url::parse(href);
  check(again.ok());
  check(again->href() == href);
  check(again->scheme == u->scheme && again->host == u->host && again->port == u->port &&
        again->path == u->path && again->query == u->query && again->fragment == u->fragment);
  return 0;
}
