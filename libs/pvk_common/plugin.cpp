/*
 * Picks a module file from a list of paths, then either resolves an entry point in it or only
 * inspects its header. Loading and checking share one search, so both settle on the same file and
 * report a missing one alike. Nothing is kept between calls, so each search looks at the disk
 * again.
 */
#include "libs/pvk_common/plugin.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "libs/sys/sim/core_library.h"

namespace pvk_common::plugin {

std::vector<std::string> candidates(std::string_view file_name) {
  const std::string name(file_name);
  return {sys::core::next_to_program("../PlugIns/" + name), sys::core::next_to_program(name)};
}

namespace {

// The first of `candidates` that exists, or the "not found" error.
Result<std::string> first_present(const std::vector<std::string>& candidates, std::string_view what) {
  std::string looked_at;
  for (const auto& path : candidates) {
    std::error_code ec;
    // With an error code passed, a path that cannot be examined does not throw; it counts as
    // absent and the search goes on.
    if (std::filesystem::exists(path, ec)) return path;
    looked_at += looked_at.empty() ? path : ", " + path;
  }
  return Error(fmt::format("{} module not found (looked at {})", what, looked_at));
}

}  // namespace

Result<Entry> load_entry(const std::vector<std::string>& candidates, const char* entry, std::string_view what) {
  // The first existing file decides: if it fails to load, later candidates are not tried.
  auto path = first_present(candidates, what);
  if (!path) return std::move(path).error();
  auto symbol = sys::core::load_symbol(*path, entry);
  if (!symbol) return Error(fmt::format("Failed to load the {} module {}: {}", what, *path, symbol.error().message()));
  return Entry{*symbol, *path};
}

Status check_present(const std::vector<std::string>& candidates, std::string_view what) {
  auto path = first_present(candidates, what);
  if (!path) return std::move(path).error();
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(fmt::format("The {} module {} cannot be read: {}", what, *path, Error::from_errno(errno)));
  Elf64_Ehdr header{};
  const ssize_t n = ::pread(fd, &header, sizeof header, 0);
  ::close(fd);
  // The length is compared first, so a failed read (-1) or a file shorter than the header is
  // refused before any header field counts.
  if (n != ssize_t(sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_type != ET_DYN)
    return Error(fmt::format("The {} module {} is not a loadable module", what, *path));
  return ok();
}

Error made_nothing(std::string_view what, const std::string& path) {
  return Error(fmt::format("The {} module {} made nothing", what, path));
}

}  // namespace pvk_common::plugin
