/*
 * Asks the configuration afresh on each call and keeps no copy of the answer.
 */
#include "src/common/udp_usable.h"

#include "libs/pvk_common/config/config.h"

namespace libquendrix::common {

bool is_udp_direct_usable() {
  using pvk_common::config::Config;
  return !Config::get_socks() && Config::get_option("allow-websocket") != "Y";
}

}  // namespace libquendrix::common
