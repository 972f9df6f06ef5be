// The software-update check: ask the version API whether a release newer than
// this build exists. A newer release's URL is left in the update-URL slot (and
// announced to the interface); every other outcome empties the slot.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/pvk_common/base/error.h"
#include "libs/sys/replaceable.h"

namespace libquendrix::common {

// The check on the calling thread, in a single-threaded runtime of its own.
pvk_common::Status check_software_update();
// The check itself.
boost::asio::awaitable<pvk_common::Status> check_software_update_async();

// The update-URL slot: a newer release's URL, or empty.
std::string software_update_url();
void clear_software_update_url();

// The request body: "os", "os_version", "arch", "device_id" (the fingerprint's
// bytes as numbers) and "typ", in this order.
std::string version_check_request_body();

// The "url" of the version API's answer (an object, or an array whose first
// element is the URL); a missing "url" reads as empty.
pvk_common::Result<std::string> parse_version_check_response(std::string_view text);

// The version API's URL.
std::string version_api_url();

// The fingerprint's key names, and the cache key they make (joined without separator).
const std::vector<std::string>& fingerprint_keys();
std::string fingerprint_cache_key();

// What the check takes from the process; tests replace it through
// software_update_env().
struct SoftwareUpdateEnv {
  // The version request's connect and total limits: it never waits without
  // bound, as a silent server would stall the update thread.
  uint64_t connect_ms = 30'000;
  uint64_t total_ms = 120'000;
};
sys::Replaceable<SoftwareUpdateEnv>& software_update_env();

}  // namespace libquendrix::common
