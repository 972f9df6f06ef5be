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

// The name of a process in the process table (its command name); nullopt when
// the table holds no such process.
std::optional<std::string> process_name(pid_t pid);

// The argument lists of the running processes (those that can be read).
std::vector<std::vector<std::string>> process_argument_lists();

}  // namespace sys
