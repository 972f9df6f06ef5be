// Whether direct UDP can be used with the current network settings.
#pragma once

namespace libquendrix::common {

// True when no proxy is configured and "allow-websocket" is not exactly "Y".
bool is_udp_direct_usable();

}  // namespace libquendrix::common
