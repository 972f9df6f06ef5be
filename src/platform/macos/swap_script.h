// The bundle-swap script of the root self-update: a shell script, run by
// /bin/bash as a separate root process, that stops the service and the session
// servers, replaces the installed application bundle with the verified copy,
// lets the new service write the launchd definitions, starts everything again
// and rolls the whole transaction back on any failure.
//
// The script is a fixed template; the generator only fills in values, and it
// refuses any value that could change the meaning of the shell text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/pvk_common/base/error.h"
#include "src/platform/macos/layout.h"

namespace libquendrix::platform::macos {

// The values the template is filled with, in the template's order.
struct SwapScriptParams {
  std::string agent_plist;          // the LaunchAgent definition
  std::string uids;                 // graphical-session user ids, "0 501"; 0 is the login window
  std::string agent_label;          // "com.dravonk.<A>_server"
  std::string app_name;             // A
  std::string daemon_label;         // "com.dravonk.<A>_service"
  std::string daemon_plist;         // the LaunchDaemon definition
  std::string update_dir;           // D, the root update directory holding the script
  std::string installed_bundle;     // "<applications>/<A>.app"
  std::string daemon_plist_backup;  // D + "/daemon_plist.bak"
  std::string agent_plist_backup;   // D + "/agent_plist.bak"
  std::string extracted_bundle;     // D + "/<A>.app", the verified copy
};

// The parameters for application `app`, root update directory `update_dir` and
// the graphical-session user ids `uids` (decimal, joined by single spaces).
SwapScriptParams swap_script_params(const std::string& app, const std::string& update_dir,
                                    const std::vector<uint32_t>& uids, const Layout& layout);

// The whole script text. Fails with "[root-update] unsafe value for update script
// parameter <name>" when a filled-in value (a parameter or a layout value) holds
// a byte outside [A-Za-z0-9/._-], is empty, or is a path that is not absolute;
// the user-id list must be decimal numbers separated by single spaces, and the
// application name must pass validate_app_name.
pvk_common::Result<std::string> generate_swap_script(const SwapScriptParams& p, const Layout& layout);

}  // namespace libquendrix::platform::macos
