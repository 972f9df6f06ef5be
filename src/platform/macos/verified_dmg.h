// Attaching a verified disk image read-only at a private mount directory, and
// taking it down again.
#pragma once

#include <string>

#include "libs/pvk_common/base/error.h"

namespace libquendrix::platform::macos::verified_dmg {

// Makes a private mount directory and attaches the image there (read-only, not
// shown in the Finder); the mount directory, or an error (the directory is
// removed again when the attach fails).
pvk_common::Result<std::string> attach_dmg(const std::string& image);
// Detaches (forced) and removes the mount directory; failures are logged.
void detach_dmg(const std::string& mount_dir);
// Removes the (empty) mount directory; a failure other than not-found is logged.
void remove_mount_dir(const std::string& mount_dir);

}  // namespace libquendrix::platform::macos::verified_dmg
