// Application name, organisation and the directories derived from them.
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/config/config.h"
#include "libs/sys/users.h"

namespace pvk_common::config {

namespace {

struct Name {
  std::shared_mutex mu;
  std::string value;
};

Name& app_name_cell() {
  static Name n{{}, "Quendrix"};
  return n;
}

Name& org_cell() {
  static Name n{{}, "com.dravonk"};
  return n;
}

std::string read(Name& n) {
  std::shared_lock lock(n.mu);
  return n.value;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

// The preferences directory of a home directory, organisation and application name.
std::filesystem::path preferences_dir_of(const std::filesystem::path& home, std::string o, std::string a) {
  std::string bundle;
  for (std::string part : {o, a}) {
    if (part.empty()) continue;
    for (char& c : part)
      if (c == ' ') c = '-';
    if (!bundle.empty()) bundle += '.';
    bundle += part;
  }
  std::filesystem::path dir = home / "Library/Application Support" / bundle;
  const std::string& text = dir.native();
  if (!is_valid_utf8(text)) return dir;
  return std::filesystem::path(replace_all(text, "Application Support", "Preferences"));
}

// The preferences directory, or the empty path without a home directory. The
// home directory and the names are looked up on every call, since either may
// change; the directory built from them last is kept for the same three.
std::filesystem::path preferences_dir() {
  std::string o = read(org_cell());
  std::string a = read(app_name_cell());
  auto home = home_dir();
  if (!home) return {};
  struct Last {
    std::mutex mu;
    std::filesystem::path home;
    std::string org, app;
    std::filesystem::path dir;
    bool set = false;
  };
  static auto* last = new Last;  // never destroyed: pool threads may build paths at exit
  {
    std::lock_guard lock(last->mu);
    if (last->set && last->home.native() == home->native() && last->org == o && last->app == a) return last->dir;
  }
  std::filesystem::path dir = preferences_dir_of(*home, o, a);
  std::lock_guard lock(last->mu);
  last->home = std::move(*home);
  last->org = std::move(o);
  last->app = std::move(a);
  last->dir = dir;
  last->set = true;
  return dir;
}

}  // namespace

std::string app_name() { return read(app_name_cell()); }
std::string org() { return read(org_cell()); }

void set_app_name(std::string name) {
  Name& n = app_name_cell();
  std::unique_lock lock(n.mu);
  n.value = std::move(name);
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  if (auto user = sys::user_by_uid(getuid()); user && !user->home.empty()) return std::filesystem::path(user->home);
  return std::nullopt;
}

std::filesystem::path Config::path(const std::filesystem::path& rel) {
  std::filesystem::path dir = preferences_dir();
  if (dir.empty()) return dir;
  // std::filesystem's join: an absolute argument replaces the base, an empty one
  // leaves a trailing separator.
  return dir / rel;
}

std::filesystem::path Config::path(std::string_view rel) { return path(std::filesystem::path(rel)); }

std::filesystem::path Config::file_path(std::string_view suffix) {
  std::string name = app_name() + std::string(suffix);
  std::filesystem::path p = path(name);
  if (p.empty() || name.empty()) return p;
  // The extension always follows the whole name: "My.App" + "2" gives My.App2.toml.
  p += ".toml";
  return p;
}

std::filesystem::path Config::log_path() {
  if (auto home = home_dir()) return *home / "Library/Logs" / app_name();
  std::filesystem::path prefs = path(std::filesystem::path());
  // Without a home directory the preferences directory is empty, so is this.
  if (prefs.empty() || !prefs.has_parent_path()) return {};
  std::string parent = prefs.parent_path().parent_path().native();
  if (parent.empty()) return {};
  if (parent.back() != '/') parent += '/';
  return std::filesystem::path(parent + "log");
}

std::filesystem::path Config::ipc_dir(uint32_t uid, std::string_view postfix) {
  bool protected_channel =
      postfix == "_service" || (postfix.size() >= 8 && postfix.substr(0, 8) == "_uinput_");
  std::string a = app_name();
  if (protected_channel) return std::filesystem::path("/tmp/" + a + "-service");
  return std::filesystem::path("/tmp/" + a + "-" + std::to_string(uid));
}

std::string Config::ipc_path(std::string_view postfix) {
  std::filesystem::path p = ipc_dir(geteuid(), postfix) / ("ipc" + std::string(postfix));
  const std::string& s = p.native();
  return is_valid_utf8(s) ? s : std::string();
}

}  // namespace pvk_common::config
