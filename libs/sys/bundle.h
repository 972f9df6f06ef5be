// The main bundle of the running process: the application bundle whose
// Contents/MacOS folder holds the executable.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "libs/sys/replaceable.h"

namespace sys {

// The bundle identifier (CFBundleIdentifier of Contents/Info.plist) of the bundle
// holding the running executable, or nullopt when the executable is not inside a
// bundle or the property list has no identifier.
std::optional<std::string> main_bundle_identifier();

// The value of a top-level string key of an XML property list, or nullopt.
std::optional<std::string> plist_string_value(const std::filesystem::path& plist, const std::string& key);

// What main_bundle_identifier takes from the process; tests replace it through
// bundle_env().
struct BundleEnv {
  std::function<std::optional<std::string>()> main_bundle_identifier;  // unset: read from the bundle
};
Replaceable<BundleEnv>& bundle_env();

}  // namespace sys
