// The launchd definitions of the service (LaunchDaemon) and of the per-session
// server (LaunchAgent), and the application-name rule that guards every place the
// name reaches a property list, a shell command or a path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "libs/pvk_common/base/error.h"

namespace libquendrix::platform::macos {

// Success, or "Application name must not be empty." / "Application name must start
// with a letter, number, or underscore and contain only letters, numbers, hyphens,
// and underscores."
pvk_common::Status validate_app_name(std::string_view name);

// The identifier of the bundle holding the running executable, or nullopt.
std::optional<std::string> main_bundle_identifier();

// A resource template turned into the text for this installation: the bundle
// identifier template, then the lower-case and the mixed-case product words are
// replaced by the running identifier and application name.
std::string correct_app_name(std::string_view text);

// Replaces the file at `path` with `bytes` through "<path>.tmp.<pid>", mode 0644,
// synced to disk before the rename. On failure the target keeps its content.
pvk_common::Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

struct PlistPaths {
  std::filesystem::path daemon;
  std::filesystem::path agent;
};
// "/Library/LaunchDaemons/com.dravonk.<name>_service.plist" and
// "/Library/LaunchAgents/com.dravonk.<name>_server.plist" below `root`.
PlistPaths plist_paths(std::string_view app_name, const std::filesystem::path& root = "/");

// Writes both definitions for the current application name (the name must obey
// validate_app_name). `root` is "/" in production.
pvk_common::Status write_plists(const std::filesystem::path& root = "/");

}  // namespace libquendrix::platform::macos
