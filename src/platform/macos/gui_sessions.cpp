/*
 * Asks the system's command line tools who is logged in graphically and gathers the answers as a
 * set of uids. Each name from `who` goes through `id` to become a uid, and the uid counts once
 * launchctl can print its gui domain; the owner of the console is then added from `ls`. Output
 * passes through the line splitter and the strict uid parser, so text of an unexpected form drops
 * only that entry.
 */
#include "src/platform/macos/gui_sessions.h"

#include <set>

#include "libs/pvk_common/base/utf8.h"
#include "libs/sys/run_program.h"
#include "src/platform/macos/layout.h"

namespace libquendrix::platform::macos {

namespace {

// The program's standard output as lossy UTF-8, or nothing when it could not be started.
std::optional<std::string> output_of(const std::string& program, const std::vector<std::string>& args) {
  auto r = sys::run_program(program, args);
  if (!r) return std::nullopt;
  return pvk_common::utf8_lossy(r->out);
}

// Lines split at "\n", a "\r" before it dropped.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // A "\r" goes only when a "\n" follows it: "a\r\nb\r" gives "a" and "b\r".
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

bool has_gui_domain(uint32_t uid) {
  auto r = sys::run_program(layout().tools.launchctl, {"print", "gui/" + std::to_string(uid)});
  return r && r->success();
}

}  // namespace

std::optional<uint32_t> parse_uid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so v never exceeds 42949672959 and the 64-bit arithmetic cannot
    // wrap, however long the text is.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::string console_owner_field(const std::string& option) {
  auto out = output_of(layout().tools.ls, {option, "/dev/console"});
  if (!out) return {};
  for (const auto& line : lines_of(*out)) {
    auto words = pvk_common::unicode_words(line);
    if (words.size() >= 3) return words[2];
  }
  return {};
}

std::vector<uint32_t> gui_session_uids() {
  const Layout& l = layout();
  std::set<uint32_t> uids;
  if (auto who = output_of(l.tools.who, {})) {
    for (const auto& line : lines_of(*who)) {
      auto words = pvk_common::unicode_words(line);
      if (words.empty()) continue;
      auto id = output_of(l.tools.id, {"-u", words[0]});
      if (!id) continue;
      // The output of id ends in a newline, which parse_uid would refuse.
      auto uid = parse_uid(pvk_common::trim_ascii_space(*id));
      if (uid && has_gui_domain(*uid)) uids.insert(*uid);
    }
  }
  if (auto console = parse_uid(console_owner_field("-n"))) {
    // Uid 0 needs no gui domain because it stands for the login window; an owner such as 501
    // counts only if gui/501 exists.
    if (*console == 0 || has_gui_domain(*console)) uids.insert(*console);
  }
  if (uids.empty()) uids.insert(0);
  return {uids.begin(), uids.end()};
}

}  // namespace libquendrix::platform::macos
