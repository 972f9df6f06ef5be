#include "libs/pvk_common/plugin.h"

#include <fmt/format.h>

#include <filesystem>

#include "libs/sys/sim/core_library.h"

namespace pvk_common::plugin {

std::vector<std::string> candidates(std::string_view file_name) {
  const std::string name(file_name);
  return {sys::core::next_to_program("../PlugIns/" + name), sys::core::next_to_program(name)};
}

Result<Entry> load_entry(const std::vector<std::string>& candidates, const char* entry, std::string_view what) {
  std::string looked_at;
  for (const auto& path : candidates) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      looked_at += looked_at.empty() ? path : ", " + path;
      continue;
    }
    auto symbol = sys::core::load_symbol(path, entry);
    if (!symbol) return Error(fmt::format("Failed to load the {} module {}: {}", what, path, symbol.error().message()));
    return Entry{*symbol, path};
  }
  return Error(fmt::format("{} module not found (looked at {})", what, looked_at));
}

Error made_nothing(std::string_view what, const std::string& path) {
  return Error(fmt::format("The {} module {} made nothing", what, path));
}

}  // namespace pvk_common::plugin
