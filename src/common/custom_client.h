// The custom-client file: Contents/Resources/custom_.txt of the bundle, Base64 of
// a JSON object that can rename the application and fill the option layers.
#pragma once

#include <optional>
#include <string_view>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/json/value.h"

namespace libquendrix::common {

// Locates, reads and applies the file once, before anything derives a path from
// the application name. Every failure is logged and swallowed.
void load_custom_client_config();

// Decodes and applies the trimmed file text.
void apply_custom_client_config(std::string_view text);

// Writes the layers of one kind (defaults or overrides) and the built-in layer from
// a JSON object of string members.
void fill_option_layers(const pvk_common::json::BufferedValue& value, bool is_override);

// The refusal of an "app-name" that breaks the application-name rule, when the
// file had one; the built-in name then stays in force.
std::optional<pvk_common::Error> rejected_app_name();

}  // namespace libquendrix::common
