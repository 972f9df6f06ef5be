/*
 * Fills the embedded launchd templates with the installation's names and puts the results on disk.
 * write_plists checks the configured name, derives both target paths from it, prepares both texts
 * and only then writes, daemon before agent. The texts depend on process-wide state, the
 * configured application name and the main bundle's identifier, so the name has to be set before
 * the call. Errors are returned to the caller as Status or Result values, and the first one ends
 * the work.
 */
#include "src/platform/macos/plists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include "libs/pvk_common/base/fs.h"
#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/log.h"
#include "libs/sys/bundle.h"
#include "src/common/app_name.h"
#include "src/platform/macos/resources.h"

namespace libquendrix::platform::macos {

using pvk_common::Error;
using pvk_common::Status;

namespace {

constexpr const char* kTarget = "libquendrix::platform::macos";

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // An empty `from` matches at every position without moving `pos` forward, so the loop below
  // would not end.
  if (from.empty()) return s;
  std::string out;
  size_t pos = 0;
  // The search goes on behind the match in the source text, so inserted text is not searched
  // again: "aba" with "a" replaced by "aa" gives "aabaa".
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out += to;
  }
  out.append(s, pos);
  return out;
}

// Lower-cases every character of a UTF-8 text (not only ASCII); invalid bytes stay.
std::string to_lower_utf8(std::string_view s) {
  // Created once and kept for the life of the process. If it can't be created it stays null and
  // characters are copied with their case unchanged.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  std::string out;
  while (!s.empty()) {
    // Four bytes hold the longest UTF-8 character, so this window is enough to judge the first
    // one; a second character cut off at its end does no harm.
    size_t valid = pvk_common::utf8_valid_prefix(s.substr(0, 4));
    if (valid == 0) {
      out += s[0];
      s.remove_prefix(1);
      continue;
    }
    char32_t cp = 0;
    size_t len = pvk_common::decode_utf8(s, cp);
    if (loc) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    pvk_common::append_utf8(out, cp);
    s.remove_prefix(len);
  }
  return out;
}

pvk_common::Result<std::string> corrected_resource(std::string_view name) {
  auto bytes = embedded_resource(name);
  if (!bytes) return Error(std::string(name) + " not found in embedded resources");
  if (!pvk_common::is_valid_utf8(*bytes)) return Error("Failed to read " + std::string(name));
  return correct_app_name(*bytes);
}

}  // namespace

std::optional<std::string_view> embedded_resource(std::string_view name) {
  for (const auto& r : embedded_resources())
    if (r.name == name) return r.bytes;
  return std::nullopt;
}

Status validate_app_name(std::string_view name) { return common::check_app_name(name); }

std::optional<std::string> main_bundle_identifier() {
  auto id = sys::main_bundle_identifier();
  if (!id) return std::nullopt;
  // Invalid bytes become U+FFFD, as the platform's string conversion does.
  std::string out;
  std::string_view rest = *id;
  while (!rest.empty()) {
    // Each pass copies the valid run and then replaces exactly one bad byte, so the loop always
    // advances: "a", 0xFF, "b" becomes "a", U+FFFD, "b".
    size_t good = pvk_common::utf8_valid_prefix(rest);
    out.append(rest.substr(0, good));
    rest.remove_prefix(good);
    if (!rest.empty()) {
      out += "\xEF\xBF\xBD";
      rest.remove_prefix(1);
    }
  }
  return out;
}

std::string correct_app_name(std::string_view text) {
  std::string out(text);
  const std::string name = pvk_common::config::app_name();
  // The full identifier must go first because it contains the lower-case word. After that word's
  // replacement it would no longer match. With no bundle identifier, the next step alone turns it
  // into "com.dravonk.acme-2" for the name "Acme-2".
  if (auto id = main_bundle_identifier()) out = replace_all(std::move(out), "com.dravonk.quendrix", *id);
  out = replace_all(std::move(out), "quendrix", to_lower_utf8(name));
  out = replace_all(std::move(out), "Quendrix", name);
  return out;
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  pvk_common::fs::AtomicWriteOptions options;
  options.mode = 0644;
  options.temp_path = path.native() + ".tmp." + std::to_string(getpid());
  options.create_parents = false;
  // A file left by an earlier run with our pid is removed too, so the next attempt works.
  options.remove_temp_on_failure = true;
  if (auto failure = pvk_common::fs::write_file_atomic(path, bytes, options)) return std::move(failure->error);
  return pvk_common::ok();
}

PlistPaths plist_paths(std::string_view app_name, const std::filesystem::path& root) {
  std::string name(app_name);
  // These parts have no leading slash on purpose: joining an absolute path with "/" would discard
  // `root`.
  return {root / ("Library/LaunchDaemons/com.dravonk." + name + "_service.plist"),
          root / ("Library/LaunchAgents/com.dravonk." + name + "_server.plist")};
}

Status write_plists(const std::filesystem::path& root) {
  const std::string name = pvk_common::config::app_name();
  // The name goes into paths and into the daemon's shell command line.
  if (auto st = validate_app_name(name); !st) return st;
  PlistPaths paths = plist_paths(name, root);
  // Both texts are ready before the first write, so a missing or unreadable template leaves both
  // installed files as they were.
  auto daemon = corrected_resource("daemon.plist");
  if (!daemon) return std::move(daemon).error();
  auto agent = corrected_resource("agent.plist");
  if (!agent) return std::move(agent).error();
  if (auto st = write_file_atomically(paths.daemon, *daemon); !st) return st;
  if (auto st = write_file_atomically(paths.agent, *agent); !st) return st;
  QX_INFO(kTarget, "[write-plists] Wrote daemon and agent plists");
  return pvk_common::ok();
}

}  // namespace libquendrix::platform::macos
