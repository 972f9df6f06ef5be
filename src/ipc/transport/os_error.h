// Renderings of system errors and byte texts used in the IPC log lines.
#pragma once

#include <string>
#include <string_view>

namespace libquendrix::ipc {

// "Permission denied (os error 13)".
std::string os_display(int err);
// The detailed form with the numeric code, the kind and the system message:
// `Os { code: 13, kind: PermissionDenied, message: "Permission denied" }`.
std::string os_debug(int err);
// The bytes as text, every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace libquendrix::ipc
