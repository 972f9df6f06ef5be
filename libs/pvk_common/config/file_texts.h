// The identity and settings files read whole, fresh on every call: nothing of a
// file is kept between reads, so a read always gives what the file holds now.
#pragma once

#include <filesystem>
#include <string>

namespace pvk_common::config {

struct ConfigText {
  enum class Stage {
    Read,        // `text` holds the file's bytes
    Missing,     // no file (or no directory)
    OpenFailed,  // `err`: the open's errno
    ReadFailed,  // `err`: the read's errno
  };
  Stage stage = Stage::Missing;
  int err = 0;
  std::string text;
};

// The file's bytes, or the step that failed.
ConfigText read_config_text(const std::filesystem::path& path);

}  // namespace pvk_common::config
