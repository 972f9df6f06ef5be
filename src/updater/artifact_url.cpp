/*
 * Decides whether a URL names a release file the update may fetch, testing it as written and as
 * parsed, then matching its path segment by segment.
 */
#include "src/updater/artifact_url.h"

#include <fmt/core.h>

#include <string>

#include "libs/pvk_common/config/deployment.h"
#include "libs/pvk_common/host_port.h"
#include "libs/pvk_common/url/url.h"

namespace libquendrix::updater {

bool is_single_path_segment(std::string_view text) {
  return !text.empty() && text.find_first_of("/\\:") == std::string_view::npos && text != "." && text != "..";
}

bool is_allowed_artifact_url(std::string_view text) {
  auto parsed = pvk_common::url::parse(text);
  if (!parsed) return false;
  // Compared with the raw text, because parsing can hide differences such as an upper-case host or
  // an explicit default port.
  const std::string start = fmt::format("https://{}/", pvk_common::config::kReleaseHost);
  if (text.substr(0, start.size()) != start) return false;
  const auto& u = *parsed;
  if (u.scheme != "https" || u.host != pvk_common::config::kReleaseHost || !u.username.empty() ||
      !u.password.empty() || u.port || u.query || u.fragment)
    return false;
  if (u.path.empty() || u.path[0] != '/') return false;
  // The leading slash is dropped first, so .../download/v1.4.2/a.dmg gives six segments, the tag
  // at index 4 and the file at 5.
  const auto segments = pvk_common::host_port::split_all(std::string_view(u.path).substr(1), "/");
  return segments.size() == 6 && segments[0] == "quendrix" && segments[1] == "quendrix" &&
         segments[2] == "releases" && segments[3] == "download" && !segments[4].empty() &&
         is_single_path_segment(segments[5]);
}

}  // namespace libquendrix::updater
