#include "libs/pvk_common/config/logger.h"

#include <iterator>
#include <mutex>

#include "libs/pvk_common/config/config.h"
#include "libs/sys/process.h"

namespace pvk_common::config {

namespace {

constexpr const char* kFallbackBaseName = "quendrix";

}  // namespace

std::string log_base_name() {
  std::string stem = std::filesystem::path(sys::own_first_argument()).stem().string();
  return stem.empty() ? kFallbackBaseName : stem;
}

std::filesystem::path log_directory(std::string_view name) {
  std::filesystem::path name_path(name);
  if (name_path.is_absolute()) return name_path;
  // Without a home directory there is no log directory; a relative name alone
  // would put the files wherever the process happens to run.
  std::filesystem::path dir = Config::log_path();
  if (dir.empty()) return {};
  return name.empty() ? dir : dir / name_path;
}

std::shared_ptr<log::FileSink> init_log(bool async, std::string_view name) {
  static std::once_flag once;
  std::shared_ptr<log::FileSink> handle;
  std::call_once(once, [&] {
    std::filesystem::path dir = log_directory(name);
    if (dir.empty()) return;
    log::FileSinkOptions opts;
    opts.directory = dir;
    opts.base_name = log_base_name();
    opts.async = async;
    auto sink = log::FileSink::open(std::move(opts), log::LogSpec::from_env());
    if (!sink.ok()) return;
    if (!log::install(*sink)) return;
    handle = *sink;
  });
  return handle;
}

}  // namespace pvk_common::config
