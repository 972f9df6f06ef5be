// The update URL the version API returns: the release's tag page on the release
// host. Its release id, the display version, and the release prefix under which
// every file of the release lies.
#pragma once

#include <string>
#include <string_view>

#include "libs/pvk_common/base/error.h"

namespace libquendrix::common {

// The release id of "https://<release host>/quendrix/quendrix/releases/tag/<id>"
// (one trailing slash allowed); an error naming the rule the URL breaks,
// followed by the URL as given.
pvk_common::Result<std::string> release_id_from_update_url(std::string_view url);

// The display version of a release id ("v1.4.2" -> "1.4.2"): three dot-separated
// decimal numbers of at most 65535, not all zero.
pvk_common::Result<std::string> validate_release_id(std::string_view release_id);

// "https://<release host>/quendrix/quendrix/releases/download/<id>/".
std::string release_prefix(std::string_view release_id);

}  // namespace libquendrix::common
