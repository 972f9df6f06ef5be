/*
 * Turns a comma-separated text into a default level plus a list of prefix rules, and answers which
 * level applies to a target. Parsing leaves the rules free of duplicate prefixes and sorted
 * longest first, so a lookup can stop at its first match.
 */
#include "libs/pvk_common/log/level_filter.h"

#include <algorithm>
#include <cstdlib>

namespace pvk_common::log {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Only `a` is lowered, so `b` must already be lowercase; characters other than A to Z are compared
// as they are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  text = trim(text);
  for (const auto& [name, level] : kNames)
    if (iequals(text, name)) return level;
  return std::nullopt;
}

LogSpec LogSpec::parse(std::string_view text) {
  LogSpec spec;
  std::vector<Directive> found;
  while (true) {
    size_t comma = text.find(',');
    std::string_view entry = trim(text.substr(0, comma));
    if (!entry.empty()) {
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(entry))
          spec.default_ = *level;
        else
          found.push_back({std::string(entry), Level::Trace});
      } else {
        std::string_view prefix = trim(entry.substr(0, eq));
        // The split is at the first '=', so "a=b=warn" has the level text "b=warn" and is dropped.
        auto level = parse_level(entry.substr(eq + 1));
        if (level && !prefix.empty()) found.push_back({std::string(prefix), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Keep the last entry of each prefix, then order longest first.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    // Walking backwards, "a=error,a=info" stores info first and then skips error.
    bool seen = std::any_of(spec.directives_.begin(), spec.directives_.end(),
                            [&](const Directive& d) { return d.prefix == it->prefix; });
    if (!seen) spec.directives_.push_back(*it);
  }
  std::stable_sort(spec.directives_.begin(), spec.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });
  spec.max_ = spec.default_;
  for (const auto& d : spec.directives_) spec.max_ = std::max(spec.max_, d.level);
  return spec;
}

// A variable that is set but empty still counts as set: it parses to errors only, not to the
// built-in default.
LogSpec LogSpec::from_env() {
  if (const char* env = std::getenv(kLogSpecEnv)) return parse(env);
  return parse(kDefaultLogSpec);
}

Level LogSpec::level_for(std::string_view target) const {
  // A target shorter than the prefix yields a shorter substr, which cannot be equal, so no
  // separate length check is needed.
  for (const auto& d : directives_)
    if (target.substr(0, d.prefix.size()) == d.prefix) return d.level;
  return default_;
}

}  // namespace pvk_common::log
