#include "libs/pvk_common/config/options.h"
#include "src/trusted_devices/policy.h"

namespace libquendrix::trusted_devices::config {

OptionMap effective_options(OptionMap options) {
  // Each layer is copied under its own lock, never both at once.
  OptionMap out = pvk_common::config::default_settings().copy();
  for (auto& [k, v] : options) out.insert_or_assign(k, std::move(v));
  for (auto& [k, v] : pvk_common::config::override_settings().copy()) out.insert_or_assign(k, std::move(v));
  return out;
}

}  // namespace libquendrix::trusted_devices::config
