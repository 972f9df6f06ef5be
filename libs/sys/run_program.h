// Running outside programs directly (never through a shell), with standard
// input empty: waited for with their output captured or with the caller's own
// standard output and error, or started detached in a process group of their own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "libs/pvk_common/base/error.h"

namespace sys {

struct ProgramOutput {
  int wait_status = 0;  // as waitpid reports it
  std::string out;
  std::string err;
  bool success() const;  // exited with status 0
};

enum class Output { Capture, Inherit };

// Runs `path` with `args` and waits for it (a name without "/" is looked up
// through the search path). A program that cannot be started
// gives the I/O error of the attempt.
pvk_common::Result<ProgramOutput> run_program(const std::string& path, const std::vector<std::string>& args,
                                              Output output = Output::Capture);

// Starts `path` with `args`, standard input on the null device, output and
// error shared with the caller, and gives its process id: the caller waits for
// it (waitpid) and may signal it.
pvk_common::Result<pid_t> start_program(const std::string& path, const std::vector<std::string>& args);

// Starts `path` with `args`, standard input, output and error on the null
// device, as the leader of a new process group in the caller's session, and
// does not wait for it: a thread of its own reaps it when it ends, so that it
// leaves no zombie behind.
pvk_common::Status spawn_in_new_group(const std::string& path, const std::vector<std::string>& args);

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when a core was written.
std::string wait_status_text(int wait_status);

}  // namespace sys
