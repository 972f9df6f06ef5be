// Installing a verified update: the application bundle is copied out of the
// downloaded disk image into a private root directory, checked (file types,
// symbolic links, identifier, version, service program), the launchd
// definitions are backed up, and the bundle-swap script is written there and
// started detached. Nothing installed is touched here; the script does the swap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/pvk_common/base/error.h"

namespace libquendrix::platform::macos {

// What the installation asks of the rest of the update.
struct InstallEnv {
  // True when no remote session is active on any graphical user's session server.
  std::function<bool()> has_no_active_sessions;
  // Ascending user ids with a graphical session; 0 stands for the login window.
  std::function<std::vector<uint32_t>()> gui_session_uids;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Success once the swap script has been started; otherwise the error to log.
pvk_common::Status install_update_from_dmg(const std::string& image, const std::string& expected_version,
                                           const InstallEnv& env);

// Walks a bundle: regular files and directories pass; a symbolic link must lie
// inside a directory named "*.framework" and resolve inside it; anything else
// is refused.
pvk_common::Status check_bundle_tree(const std::string& path, const std::optional<std::string>& framework_root = {});

// CFBundleIdentifier of <bundle>/Contents/Info.plist.
pvk_common::Result<std::string> read_bundle_identifier(const std::string& bundle);
// CFBundleShortVersionString of an Info.plist.
pvk_common::Result<std::string> read_bundle_version(const std::string& info_plist);

// Copies an installed launchd definition (which must exist as a regular file)
// to `destination`, which must not exist yet.
pvk_common::Status backup_plist(const std::string& source, const std::string& destination);

}  // namespace libquendrix::platform::macos
