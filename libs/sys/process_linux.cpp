/*
 * Answers questions about running processes from the links and text files under /proc. Each call
 * reads afresh and keeps nothing, so a process may end between two reads: the table goes on past
 * that, while a query about a single process gives an error or no value. Command lines, of this
 * process or another, go through the same splitter, cmdline_args.
 */
#include "libs/sys/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include "libs/sys/file_bytes.h"
#include "libs/sys/unique_fd.h"

namespace sys {

namespace {

pvk_common::Result<std::string> read_link(const std::string& link) {
  std::string buf(PATH_MAX, '\0');
  // readlink writes no terminating zero; the length it returns is what cuts the buffer to the
  // path.
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0) return pvk_common::Error::from_errno(n < 0 ? errno : ENOENT);
  buf.resize(size_t(n));
  // The kernel marks an executable that was replaced on disk with this suffix.
  constexpr std::string_view deleted = " (deleted)";
  // "/usr/bin/app (deleted)" has 22 characters and is cut by 10 to "/usr/bin/app". The strict
  // comparison keeps the result from becoming empty.
  if (buf.size() > deleted.size() && buf.ends_with(deleted)) buf.resize(buf.size() - deleted.size());
  return buf;
}

// The arguments of the process whose command-line file is at `path`; empty
// when there is none or it cannot be read.
std::vector<std::string> read_cmdline(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  return detail::cmdline_args(fd.get());
}

}  // namespace

namespace detail {

// A failed read counts as no arguments, so a process reaped after its file was opened does not
// fail the caller. The descriptor stays the caller's to close.
std::vector<std::string> cmdline_args(int fd) {
  FileBytes read = read_all(fd);
  if (!read.ok()) return {};
  const std::string& all = read.text;
  std::vector<std::string> args;
  // Each argument ends in a zero byte: "a\0\0b\0" gives "a", "" and "b". Empty arguments are kept,
  // and the last zero adds none, since start then equals the size.
  for (size_t start = 0; start < all.size();) {
    const size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

}  // namespace detail

pvk_common::Result<std::string> process_executable(pid_t pid) {
  if (pid <= 0) return pvk_common::Error::from_errno(ESRCH);
  return read_link("/proc/" + std::to_string(pid) + "/exe");
}

pvk_common::Result<std::string> current_executable() { return read_link("/proc/self/exe"); }

std::string own_first_argument() {
  auto args = own_arguments();
  return args.empty() ? std::string() : std::move(args.front());
}

std::vector<std::string> own_arguments() { return read_cmdline("/proc/self/cmdline"); }

std::optional<std::string> process_name(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  FileBytes comm = read_file_bytes(("/proc/" + std::to_string(pid) + "/comm").c_str());
  if (comm.text.empty()) return std::nullopt;
  // Without a newline, find gives npos and the whole text is the name.
  return comm.text.substr(0, comm.text.find('\n'));
}

pvk_common::Result<std::vector<ProcessEntry>> process_table() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
  if (!dir) return pvk_common::Error::from_errno(errno, "/proc");
  std::vector<ProcessEntry> table;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    // Only the all-digit entries of /proc are processes; this check also keeps stol from throwing
    // on other names.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessEntry entry;
    entry.pid = static_cast<pid_t>(std::stol(name));
    if (::access(("/proc/" + name).c_str(), F_OK) != 0) continue;  // ended meanwhile
    // A process that ends after the check above stays in the table, with empty arguments.
    entry.args = read_cmdline("/proc/" + name + "/cmdline");
    table.push_back(std::move(entry));
  }
  return table;
}

pvk_common::Result<uid_t> process_uid(pid_t pid) {
  if (pid <= 0) return pvk_common::Error::from_errno(ESRCH);
  FileBytes status = read_file_bytes(("/proc/" + std::to_string(pid) + "/status").c_str());
  if (status.open_failed()) return pvk_common::Error::from_errno(ESRCH);
  // The first field of the "Uid:" line (real user id).
  const std::string_view text = status.text;
  // The newline in the search ties the match to the start of a line, so "Uid:" within another
  // field's value is not taken.
  const size_t line = text.starts_with("Uid:") ? 0 : text.find("\nUid:");
  if (line != std::string_view::npos) {
    // Steps over "Uid:" (4) or "\nUid:" (5), then over blanks, which from_chars does not skip
    // itself.
    size_t at = line + (line == 0 ? 4 : 5);
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    unsigned long uid = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), uid);
    if (ec == std::errc() && end != text.data() + at) return static_cast<uid_t>(uid);
  }
  return pvk_common::Error("no user id in the process status");
}

}  // namespace sys
