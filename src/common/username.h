// The login name of the user this process runs as.
#pragma once

#include <string>

namespace libquendrix::common {

// The user-database name of the effective user id, trailing NUL characters
// removed; "Unknown" when there is no such entry, the lookup fails, or the name
// is empty or not valid UTF-8.
std::string username();

}  // namespace libquendrix::common
