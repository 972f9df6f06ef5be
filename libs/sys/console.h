// The user who owns the console device.
#pragma once

#include <sys/types.h>

#include <optional>

namespace sys {

// The owner of "/dev/console" (stat, following links); nullopt when it cannot be examined.
std::optional<uid_t> console_owner();

}  // namespace sys
