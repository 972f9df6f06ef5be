// Renderings of system errors and byte texts used in the IPC log lines.
#pragma once

#include <string>
#include <string_view>

#include "libs/pvk_common/base/os_error.h"

namespace libquendrix::ipc {

// "Permission denied (os error 13)".
using pvk_common::os_display;
// `Os { code: 13, kind: PermissionDenied, message: "Permission denied" }`.
using pvk_common::os_debug;
// The bytes as text, every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace libquendrix::ipc
