#include "libs/sys/process.h"

#include <dirent.h>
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

std::vector<std::vector<std::string>> process_argument_lists() {
  std::vector<std::vector<std::string>> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::ifstream in("/proc/" + std::string(name) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(std::move(arg));
    if (!args.empty()) out.push_back(std::move(args));
  }
  ::closedir(d);
  return out;
}

}  // namespace sys
