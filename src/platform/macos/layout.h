// Where an installation lives and which programs it runs: one object for every
// path of the update (bundles, launchd definitions, root's home, socket and
// temporary directories, the admin group) and the tool paths. The production
// layout is the macOS one; tests install their own, under a temporary root,
// through layout_env() (never through environment variables).
#pragma once

#include <string>

#include "libs/sys/replaceable.h"

namespace libquendrix::platform::macos {

struct ToolPaths {
  std::string mktemp = "/usr/bin/mktemp";
  std::string hdiutil = "/usr/bin/hdiutil";
  std::string ditto = "/usr/bin/ditto";
  std::string plist_buddy = "/usr/libexec/PlistBuddy";
  std::string chmod = "/bin/chmod";
  std::string bash = "/bin/bash";
  std::string launchctl = "/bin/launchctl";
  std::string who = "/usr/bin/who";
  std::string id = "/usr/bin/id";
  std::string open = "/usr/bin/open";
  std::string ls = "ls";  // found through the search path
};

struct Layout {
  std::string applications = "/Applications";
  std::string launch_daemons = "/Library/LaunchDaemons";
  std::string launch_agents = "/Library/LaunchAgents";
  // Root's home for the update's fixed files (the failure marker).
  std::string root_home = "/var/root";
  // Parent of the IPC socket directories ("<run_dir>/<name>-<uid>").
  std::string run_dir = "/tmp";
  // Parent of the update's, the download's and the mount's private directories.
  std::string temp_dir = "/tmp";
  // The lock that serialises update rounds.
  std::string update_lock = "/var/run/quendrix-update.lock";
  // The group that owns an installed bundle.
  std::string admin_group = "wheel";
  // Directories searched for the script's helper programs (launchctl, ps, pgrep,
  // ditto, chown, xattr, open ...) before the system's; empty in production.
  std::string script_path_prefix;
  ToolPaths tools;

  std::string installed_bundle(const std::string& app) const { return applications + "/" + app + ".app"; }
  std::string daemon_plist(const std::string& app) const {
    return launch_daemons + "/com.dravonk." + app + "_service.plist";
  }
  std::string agent_plist(const std::string& app) const {
    return launch_agents + "/com.dravonk." + app + "_server.plist";
  }
  std::string failure_marker() const { return root_home + "/.quendrixupdate_failed"; }
};

inline std::string daemon_label(const std::string& app) { return "com.dravonk." + app + "_service"; }
inline std::string agent_label(const std::string& app) { return "com.dravonk." + app + "_server"; }

// The layout in use, the production one unless a test replaced it through
// layout_env(); a copy, so that a caller's paths outlive a test's replacement.
Layout layout();
sys::Replaceable<Layout>& layout_env();

}  // namespace libquendrix::platform::macos
