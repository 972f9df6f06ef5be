// The allowlist of release files the automatic update may download.
#pragma once

#include <string_view>

namespace libquendrix::updater {

// Yes only for "https://<release host>/quendrix/quendrix/releases/download/<tag>/<file>"
// written exactly so: no user, password, port, query or fragment, and a file
// segment that is one plain path component.
bool is_allowed_artifact_url(std::string_view url);

// Non-empty, none of '/', '\' and ':', and not "." or "..".
bool is_single_path_segment(std::string_view text);

}  // namespace libquendrix::updater
