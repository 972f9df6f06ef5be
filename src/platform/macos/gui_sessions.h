// Which users have a graphical session: the users `who` lists whose graphical
// launchd domain exists, and the owner of the console. Never empty: uid 0
// stands for the login window when nobody else is found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libquendrix::platform::macos {

// Ascending, without duplicates, never empty. Never fails: a command that fails
// only leaves its user out.
std::vector<uint32_t> gui_session_uids();

// The third word of the first line of `ls <option> /dev/console` that has at
// least three words; empty when there is none or ls cannot be started.
std::string console_owner_field(const std::string& option);

// An unsigned 32-bit decimal: an optional "+", then one or more ASCII digits.
std::optional<uint32_t> parse_uid(std::string_view text);

}  // namespace libquendrix::platform::macos
