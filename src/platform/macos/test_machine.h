// Stand-ins for who, id, launchctl and ls that describe a machine's graphical
// sessions, installed into a layout of the test's own (test code only).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "src/platform/macos/layout.h"

namespace libquendrix::platform::macos::test_support {

struct Sessions {
  std::string who;                         // who's output
  std::map<std::string, std::string> ids;  // name -> output of id -u
  std::vector<uint32_t> gui_domains;       // uids whose gui/ domain launchctl prints
  std::string ls;                          // output of ls -n /dev/console
};

// A layout whose directories all lie under `root`, created; the admin group is
// "root", which every Linux machine has.
inline Layout temporary_layout(const std::filesystem::path& root) {
  Layout l;
  l.applications = (root / "Applications").string();
  l.launch_daemons = (root / "Library/LaunchDaemons").string();
  l.launch_agents = (root / "Library/LaunchAgents").string();
  l.root_home = (root / "var/root").string();
  l.run_dir = (root / "run").string();
  l.temp_dir = (root / "tmp").string();
  l.admin_group = "root";
  for (const auto& d : {l.applications, l.launch_daemons, l.launch_agents, l.root_home, l.run_dir, l.temp_dir})
    std::filesystem::create_directories(d);
  return l;
}

inline const char* kRootConsole = "crw-------  1 0  0  0x0 Dec 16 09:00 /dev/console\n";

// Writes the four stand-ins into `dir` and points `l`'s tool paths at them.
inline void install_session_tools(const Sessions& m, const std::filesystem::path& dir, Layout& l) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  auto script = [&](const std::string& name, const std::string& body) {
    std::ofstream(dir / name) << "#!/bin/sh\n" << body;
    fs::permissions(dir / name, fs::perms(0755));
  };
  std::ofstream(dir / "who.out") << m.who;
  script("who", "cat '" + (dir / "who.out").string() + "'\n");
  std::string id_body = "[ \"$1\" = -u ] || exit 2\ncase \"$2\" in\n";
  for (const auto& [name, out] : m.ids) id_body += name + ") printf '%s' '" + out + "' ;;\n";
  id_body += "*) echo \"id: $2: no such user\" >&2; exit 1 ;;\nesac\n";
  script("id", id_body);
  std::string lc = "[ \"$1\" = print ] || exit 2\ncase \"$2\" in\n";
  for (uint32_t uid : m.gui_domains) lc += "gui/" + std::to_string(uid) + ") echo domain; exit 0 ;;\n";
  lc += "esac\necho 'Could not find domain' >&2\nexit 113\n";
  script("launchctl", lc);
  std::ofstream(dir / "ls.out") << m.ls;
  script("ls", "[ \"$1\" = -n ] && [ \"$2\" = /dev/console ] || exit 2\ncat '" + (dir / "ls.out").string() + "'\n");
  l.tools.who = (dir / "who").string();
  l.tools.id = (dir / "id").string();
  l.tools.launchctl = (dir / "launchctl").string();
  l.tools.ls = (dir / "ls").string();
}

}  // namespace libquendrix::platform::macos::test_support
