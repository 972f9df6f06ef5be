#include "libs/sys/process.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace sys {

namespace {

pvk_common::Result<std::string> read_link(const std::string& link) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0) return pvk_common::Error::from_errno(n < 0 ? errno : ENOENT);
  buf.resize(size_t(n));
  // The kernel marks an executable that was replaced on disk with this suffix.
  constexpr std::string_view deleted = " (deleted)";
  if (buf.size() > deleted.size() && buf.ends_with(deleted)) buf.resize(buf.size() - deleted.size());
  return buf;
}

}  // namespace

pvk_common::Result<std::string> process_executable(pid_t pid) {
  if (pid <= 0) return pvk_common::Error::from_errno(ESRCH);
  return read_link("/proc/" + std::to_string(pid) + "/exe");
}

pvk_common::Result<std::string> current_executable() { return read_link("/proc/self/exe"); }

std::string own_first_argument() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string argv0;
  std::getline(in, argv0, '\0');
  return argv0;
}

std::optional<std::string> process_name(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!in || !std::getline(in, name)) return std::nullopt;
  return name;
}

}  // namespace sys
