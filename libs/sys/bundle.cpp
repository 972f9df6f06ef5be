/*
 * Finds the bundle's identifier by going up from the executable's path and searching the property
 * list as plain text, without an XML parser. main_bundle_identifier asks the replaceable BundleEnv
 * first; if its function is unset, the folder names are checked and Contents/Info.plist goes to
 * plist_string_value, which cuts out the value and undoes its escapes. A failure on that path
 * gives nullopt, with no reason attached.
 */
#include "libs/sys/bundle.h"

#include <memory>

#include "libs/sys/file_bytes.h"
#include "libs/sys/process.h"

namespace sys {

namespace {

std::string xml_unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    static const std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool matched = false;
    for (auto [name, ch] : entities) {
      if (s.substr(i, name.size()) == name) {
        out += ch;
        // The loop's ++i steps over the last character: "&lt;" at i = 3 sets i to 6 here, and 7
        // comes next. Output is never scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
        i += name.size() - 1;
        matched = true;
        break;
      }
    }
    if (!matched) out += '&';
  }
  return out;
}

}  // namespace

std::optional<std::string> plist_string_value(const std::filesystem::path& plist, const std::string& key) {
  const FileBytes read = read_file_bytes(plist.c_str());
  if (!read.ok()) return std::nullopt;
  const std::string& text = read.text;
  const std::string needle = "<key>" + key + "</key>";
  size_t pos = text.find(needle);
  if (pos == std::string::npos) return std::nullopt;
  pos += needle.size();
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) ++pos;
  const std::string open = "<string>", close = "</string>";
  // pos is at most text.size() here, so compare cannot throw; a value of another type, such as
  // <true/>, gives nullopt.
  if (text.compare(pos, open.size(), open) != 0) return std::nullopt;
  pos += open.size();
  size_t end = text.find(close, pos);
  if (end == std::string::npos) return std::nullopt;
  return xml_unescape(std::string_view(text).substr(pos, end - pos));
}

std::optional<std::string> main_bundle_identifier() {
  if (const auto env = bundle_env().get(); env->main_bundle_identifier) return env->main_bundle_identifier();
  auto exe = current_executable();
  if (!exe) return std::nullopt;
  std::filesystem::path macos = std::filesystem::path(*exe).parent_path();
  std::filesystem::path contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  return plist_string_value(contents / "Info.plist", "CFBundleIdentifier");
}

Replaceable<BundleEnv>& bundle_env() {
  static Replaceable<BundleEnv> slot(std::make_shared<BundleEnv>());
  return slot;
}

}  // namespace sys
