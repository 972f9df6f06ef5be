/*
 * Linux side of the program runner: pipe2 sets close-on-exec as it creates the pipe, leaving no
 * gap for a concurrent spawn.
 */
#include "libs/sys/run_program_os.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

namespace sys::detail {

int open_cloexec_pipe(int fd[2]) { return ::pipe2(fd, O_CLOEXEC) == 0 ? 0 : errno; }

std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : std::string("unknown");
}

}  // namespace sys::detail
