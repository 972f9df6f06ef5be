/*
 * Reads a configuration file whole and sorts the result into one stage, so a caller can tell an
 * absent file from one that exists but cannot be used.
 */
#include "libs/pvk_common/config/file_texts.h"

#include <cerrno>
#include <utility>

#include "libs/pvk_common/base/secret.h"
#include "libs/sys/file_bytes.h"

namespace pvk_common::config {

ConfigText read_config_text(const std::filesystem::path& path) {
  sys::FileBytes read = sys::read_file_bytes(path.c_str());
  ConfigText out;
  out.err = read.err;
  if (read.ok()) {
    out.stage = ConfigText::Stage::Read;
    out.text = std::move(read.text);
  } else if (read.failed_read) {
    // The bytes read before the failure may hold stored secrets.
    wipe(read.text);
    out.stage = ConfigText::Stage::ReadFailed;
  } else {
    // ENOENT also covers a missing parent directory; a path below a regular file fails with
    // ENOTDIR and counts as OpenFailed.
    out.stage = read.err == ENOENT ? ConfigText::Stage::Missing : ConfigText::Stage::OpenFailed;
  }
  return out;
}

}  // namespace pvk_common::config
