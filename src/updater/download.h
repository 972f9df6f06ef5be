// The verified artifact download: a good file already at the target is kept;
// otherwise the artifact is streamed into a hidden temporary file beside the
// target, its size and SHA-256 are checked, and one rename puts it in place.
// The target never holds a partial or unverified file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "libs/pvk_common/base/error.h"
#include "libs/sys/replaceable.h"

namespace libquendrix::updater {

// The digest of the open file (read from offset 0 in 8192-byte reads) against
// the expected one (trimmed, either case); the position is left at 0.
pvk_common::Status verify_file_sha256(int fd, const std::filesystem::path& path, std::string_view expected);

namespace download {

pvk_common::Status download_verified_file(std::string_view url, const std::filesystem::path& target,
                                          uint64_t expected_size, std::string_view expected_sha256);
// Removes a regular file or a symbolic link; nothing there is success; any other
// kind of entry is refused.
pvk_common::Status remove_cache_file(const std::filesystem::path& path);
// Removes the file; a failure other than its absence is logged.
void remove_temporary_file(const std::filesystem::path& path);

// The image download ends when its average speed over the last window
// (300 s) stays under a floor (16 KiB/s) that no working link falls below. A
// trickle is cut within one window (plus the stall limit, when no byte comes to
// trigger the check), and the whole request, headers included, is limited to
// size / floor + window for the signed size.
struct SpeedFloor {
  uint64_t bytes_per_second = 16 * 1024;
  std::chrono::milliseconds window = std::chrono::seconds(300);
};

// The limits of the image download; tests replace them through download_env().
struct DownloadEnv {
  uint64_t stall_seconds = 60;  // no progress for this long ends the download
  SpeedFloor speed_floor;
};
sys::Replaceable<DownloadEnv>& download_env();

}  // namespace download
}  // namespace libquendrix::updater
