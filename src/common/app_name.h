// The rule every application name must follow before it reaches a property list,
// a shell command or a path: letters, digits, '-' and '_', not starting with '-'.
#pragma once

#include <string_view>

#include "libs/pvk_common/base/error.h"

namespace libquendrix::common {

// Success, or "Application name must not be empty." / "Application name must start
// with a letter, number, or underscore and contain only letters, numbers, hyphens,
// and underscores."
pvk_common::Status check_app_name(std::string_view name);

}  // namespace libquendrix::common
