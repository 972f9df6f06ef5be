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

// Whether a bundle-swap script of ours is running (its program arguments name
// "<temp>/.quendrixupdate-root-*/quendrix_update.sh").
bool swap_script_running();

// A bundle-swap script that was killed after it moved the new bundle into
// place leaves the old one at "<bundle>.bak". When no script runs, no
// ".failed-update" path is there, and the installed bundle is the version
// running now (healthy enough to be asking), that backup belongs to the swap
// that installed it: the commit is finished by removing it, with a log line.
// Otherwise nothing changes and the backup keeps blocking updates.
pvk_common::Status finish_interrupted_commit(const std::string& running_version);

// At the service start after a bundle-swap script died with the session
// servers stopped (and the login window's job disabled by `unload -w`): loads
// the session server for each user id again, as the script would have, unless
// a script is still running. Returns how many loads succeeded.
int reload_session_servers(const std::vector<uint32_t>& uids);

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
