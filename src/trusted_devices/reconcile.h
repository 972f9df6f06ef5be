// The grant work of configuration changes: each task makes its change under the
// storage lock together with what keeps the stored grants consistent with the
// authentication settings. They read and write files: run them on a blocking pool.
#pragma once

#include <string>
#include <string_view>

#include "libs/pvk_common/config/config.h"
#include "src/trusted_devices/grants.h"
#include "src/trusted_devices/policy.h"

namespace libquendrix::trusted_devices {

// A configuration push: stores both records, then the pushed grant fields only when
// the authentication settings in memory and in the files agree afterwards.
Status apply_config_push(pvk_common::config::Config config, pvk_common::config::Config2 config2);

// A permanent-password write; the flag is that of Config::set_permanent_password.
// `would_change` is permanent_password_would_change as the caller computed it.
Result<bool> set_permanent_password_task(std::string password, bool would_change);

// A salt write; `salt_differs` compares the new salt with the stored one.
Status set_salt_task(std::string salt, bool salt_differs);

// Whether storing `password` would change the permanent password.
bool permanent_password_would_change(std::string_view password);

namespace policy {
// An option write replacing the whole option map. `trust_change` is
// trust_settings_changed between the current and the new effective options.
// A trust change revokes every grant; a change of the expiry period alone
// re-dates grants that belong to the current settings.
Status apply_options_change(OptionMap options, bool trust_change);
}  // namespace policy

}  // namespace libquendrix::trusted_devices
