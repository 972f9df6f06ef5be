// The temporary (one-time) password: kept only in this process's memory, made
// from the options "temporary-password-length" and
// "allow-numeric-one-time-password", and replaced on request. Also the flag that
// tells whether the connection-manager window may be hidden.
#pragma once

#include <string>

namespace pvk_common::password_security {

// A new password from the current options: 8 or 10 characters when
// "temporary-password-length" is exactly "8" or "10", otherwise 6; digits only when
// "allow-numeric-one-time-password" is exactly "Y", otherwise the random-text
// alphabet.
std::string generate_temporary_password();

// Replaces the current temporary password with a newly generated one.
void update_temporary_password();

// A copy of the current temporary password; the first use generates one.
std::string temporary_password();

// True only when "approve-mode" is "password", "verification-method" is
// "use-permanent-password" and "allow-hide-cm" is "Y" (exact texts).
bool hide_cm();

}  // namespace pvk_common::password_security
