// The main bundle of the running process: the application bundle whose
// Contents/MacOS folder holds the executable.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace sys {

// The bundle identifier (CFBundleIdentifier of Contents/Info.plist) of the bundle
// holding the running executable, or nullopt when the executable is not inside a
// bundle or the property list has no identifier.
std::optional<std::string> main_bundle_identifier();

// The value of a top-level string key of an XML property list, or nullopt.
std::optional<std::string> plist_string_value(const std::filesystem::path& plist, const std::string& key);

// Tests only: replaces the source of main_bundle_identifier (empty function restores).
void set_main_bundle_identifier_for_test(std::function<std::optional<std::string>()> source);

}  // namespace sys
