// The process-wide file logger, set up once by each program's entry point.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "libs/pvk_common/log/file_sink.h"

namespace pvk_common::config {

// Installs the rotating file logger of this process: files in the log directory
// (Config::log_path) plus `name` as a sub-directory when not empty, named after
// the program, levels from QUENDRIX_LOG or the built-in default. Runs at most
// once per process; later calls do nothing and return null, and so does a set-up
// that fails (the process then runs without a file log). The logger stays
// installed whether or not the caller keeps the handle.
std::shared_ptr<log::FileSink> init_log(bool async, std::string_view name);

// The base name of the log files: the stem of the process's first command-line
// argument, "quendrix" when there is none.
std::string log_base_name();

// The log files' directory for `name`; empty when there is no log directory.
std::filesystem::path log_directory(std::string_view name);

}  // namespace pvk_common::config
