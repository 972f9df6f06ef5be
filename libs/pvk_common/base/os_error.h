// Renderings of system errors (errno values) in log lines.
#pragma once

#include <string>

namespace pvk_common {

// "Permission denied (os error 13)".
std::string os_display(int err);
// The detailed form with the numeric code, the kind and the system message:
// `Os { code: 13, kind: PermissionDenied, message: "Permission denied" }`.
std::string os_debug(int err);

}  // namespace pvk_common
