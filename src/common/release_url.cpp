/*
 * Turns the update URL into a release id, the id into a display version, and the id into the
 * download prefix. The URL must match one exact form, and the checks run from the host to the
 * path, so the error names the first rule broken. The id keeps a leading "v": validate_release_id
 * strips it, while release_prefix needs it as given. The functions hold no state.
 */
#include "src/common/release_url.h"

#include <fmt/core.h>

#include "libs/pvk_common/config/deployment.h"
#include "libs/pvk_common/config/version.h"
#include "libs/pvk_common/host_port.h"
#include "libs/pvk_common/url/url.h"

namespace libquendrix::common {

using pvk_common::Error;
using pvk_common::config::kReleaseHost;

namespace {

// The authority of the raw text (after "://", up to '/', '?' or '#') without
// any user information.
std::string_view raw_host_port(std::string_view text) {
  const size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = text.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = rest.rfind('@');
  return at == std::string_view::npos ? rest : rest.substr(at + 1);
}

}  // namespace

pvk_common::Result<std::string> release_id_from_update_url(std::string_view text) {
  auto parsed = pvk_common::url::parse(text);
  if (!parsed) return std::move(parsed).error();
  const auto& u = *parsed;
  if (u.scheme != "https" || !u.host || *u.host != kReleaseHost)
    return Error(fmt::format("Update URL is not a {} HTTPS release URL: {}", pvk_common::config::kReleaseServiceName,
                             text));
  // The raw text too: the parser drops a default port written out.
  if (raw_host_port(text).find(':') != std::string_view::npos || u.port || !u.username.empty() || !u.password.empty())
    return Error(fmt::format("Update URL must not contain credentials or an explicit port: {}", text));
  // Tests presence, not content: a bare "?" or "#" at the end is refused too.
  if (u.query || u.fragment) return Error(fmt::format("Update URL must not contain query or fragment: {}", text));
  if (u.path.empty() || u.path[0] != '/') return Error(fmt::format("Update URL has no path: {}", text));
  auto segments = pvk_common::host_port::split_all(std::string_view(u.path).substr(1), "/");
  // A trailing slash gives a sixth, empty segment: "/quendrix/quendrix/releases/tag/v1.4.2/" is
  // accepted, but one more slash makes seven and fails.
  const bool shape = (segments.size() == 5 || (segments.size() == 6 && segments[5].empty())) &&
                     segments[0] == "quendrix" && segments[1] == "quendrix" && segments[2] == "releases" &&
                     segments[3] == "tag";
  if (!shape) return Error(fmt::format("Update URL is not a Quendrix release tag URL: {}", text));
  const std::string_view id = segments[4];
  // Nothing is decoded here, so any '%' is refused; an encoded dot or slash would otherwise end up
  // in the path release_prefix builds.
  if (id.empty() || id == "." || id == ".." || id.find_first_of(" #/?\\%") != std::string_view::npos)
    return Error(fmt::format("Update URL has no release id: {}", text));
  return std::string(id);
}

pvk_common::Result<std::string> validate_release_id(std::string_view release_id) {
  std::string_view display = release_id;
  // Only one lower-case "v" is dropped; with "vv1.2.3" the second stays and fails the digit check.
  if (!display.empty() && display[0] == 'v') display.remove_prefix(1);
  auto parts = pvk_common::host_port::split_all(display, ".");
  bool stable = parts.size() == 3;
  for (std::string_view part : parts) {
    if (!stable) break;
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) {
      stable = false;
      break;
    }
    // Leading zeros are allowed; the value counts.
    const size_t first = part.find_first_not_of('0');
    const std::string_view digits = first == std::string_view::npos ? std::string_view("0") : part.substr(first);
    // The length is checked first, so std::stoul never sees a number too large for it. "70000"
    // passes the length check and fails on its value.
    stable = digits.size() <= 5 && std::stoul(std::string(digits)) <= 65535;
  }
  if (!stable) return Error(fmt::format("Release id is not a stable display version: {}", release_id));
  // Catches ids such as "0.0.0", which have the right shape but no usable value.
  if (pvk_common::version_to_number(display) <= 0)
    return Error(fmt::format("Release id has invalid display version: {}", release_id));
  // Leading zeros are kept in the result: "01.02.03" comes back unchanged.
  return std::string(display);
}

// The id is inserted without any escaping, so it should already have passed
// release_id_from_update_url.
std::string release_prefix(std::string_view release_id) {
  return fmt::format("https://{}/quendrix/quendrix/releases/download/{}/", kReleaseHost, release_id);
}

}  // namespace libquendrix::common
