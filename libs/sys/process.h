// Facts about running processes: their executable files and their names (/proc).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "libs/pvk_common/base/error.h"

namespace sys {

// The path of a process's executable file as the system reports it, not
// canonicalised. Fails when the process does not exist or cannot be inspected.
pvk_common::Result<std::string> process_executable(pid_t pid);

// The path of the running program's executable, not canonicalised.
pvk_common::Result<std::string> current_executable();

// The first command-line argument of the running program as it was started
// (argv[0]); empty when the system does not tell.
std::string own_first_argument();

// Every command-line argument of the running program, argv[0] first; empty
// when the system does not tell.
std::vector<std::string> own_arguments();

// The name of a process in the process table (its command name); nullopt when
// the table holds no such process.
std::optional<std::string> process_name(pid_t pid);

// One process of the system's process table.
struct ProcessEntry {
  pid_t pid = 0;
  // The arguments it was started with, its program first; empty when the
  // system does not tell (kernel threads, processes that have ended).
  std::vector<std::string> args;
};
// Every process of the table; fails when the table cannot be read.
pvk_common::Result<std::vector<ProcessEntry>> process_table();

namespace detail {
// The arguments a process's command-line file, open at `fd`, holds (each ended
// by a NUL); empty when it cannot be read, as when the process ended after the
// file was opened (the read then fails with ESRCH).
std::vector<std::string> cmdline_args(int fd);
}  // namespace detail

// The real user id a process runs as.
pvk_common::Result<uid_t> process_uid(pid_t pid);

}  // namespace sys
