// The system-specific pieces of the program runner (run_program.cpp).
#pragma once

#include <string>

namespace sys::detail {

// Opens a pipe whose two ends are closed on exec; the errno on failure, else 0.
int open_cloexec_pipe(int fd[2]);

// "SIGNAME" for signal number `sig`, or "unknown".
std::string signal_name(int sig);

}  // namespace sys::detail
