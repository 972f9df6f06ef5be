/*
 * Starts programs with posix_spawn, passing the arguments as a vector, and turns their wait
 * statuses into results or text. File actions put the null device on standard input and set up the
 * other streams before the new program runs. With capture, the order is spawn, close the parent's
 * write ends, drain both pipes, then wait; another order can hang. Each started child must be
 * reaped once: by run_program itself, by the caller of start_program, or by the thread that
 * spawn_in_new_group leaves behind.
 */
#include "libs/sys/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "fmt/format.h"
#include "libs/pvk_common/base/blocking.h"
#include "libs/sys/run_program_os.h"
#include "libs/sys/thread_name.h"
#include "libs/sys/unique_fd.h"

extern char** environ;

namespace sys {

using pvk_common::Error;
using pvk_common::Result;

namespace {

// Both ends of a pipe, closed when it goes.
struct Pipe {
  UniqueFd read_end, write_end;
  bool open() {
    int fd[2];
    // The helper returns the error number; it is put into errno because run_program reads it from
    // there.
    if (const int e = detail::open_cloexec_pipe(fd); e != 0) {
      errno = e;
      return false;
    }
    read_end.reset(fd[0]);
    write_end.reset(fd[1]);
    return true;
  }
};

// The result points into `path` and `args`, which must outlive it and stay unchanged until the
// spawn returns. The path is also the program's argument zero, and the null pointer ends the list.
std::vector<char*> argv_of(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Reads both pipes until each reaches its end.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // Both pipes are watched together: reading one to its end first would hang once the child
  // blocked on the other, full one.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* dest[2] = {&out, &err};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up is read as well, since data may still be in the pipe; only a read of 0 bytes
      // marks the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        dest[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so the finished pipe drops out while the other goes
        // on. A read error other than EINTR also ends the stream.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

Result<int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::from_errno(errno);
  }
  return status;
}

}  // namespace

// Both tests are needed: a child killed by signal 9 has status 9, whose exit code bits are 0.
bool ProgramOutput::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

Result<ProgramOutput> run_program(const std::string& path, const std::vector<std::string>& args, Output output) {
  pvk_common::assert_blocking_allowed("run_program");
  Pipe out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output == Output::Capture) {
    if (!out.open() || !err.open()) {
      // Saved first, as the cleanup may change errno.
      const int e = errno;
      posix_spawn_file_actions_destroy(&actions);
      return Error::from_errno(e);
    }
    // The pipe ends themselves close on exec; the copies made by dup2 do not, so the program holds
    // just streams 1 and 2.
    posix_spawn_file_actions_adddup2(&actions, out.write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write_end.get(), 2);
  }
  auto argv = argv_of(path, args);
  pid_t pid = 0;
  // A bare name is looked up through the search path, a path is used as it is.
  const int rc = path.find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, path.c_str(), &actions, nullptr, argv.data(), environ)
                     : ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return Error::from_errno(rc);
  ProgramOutput result;
  if (output == Output::Capture) {
    // While the parent held a write end, the pipes would never reach their end and drain would not
    // return.
    out.write_end.reset();
    err.write_end.reset();
    drain(out.read_end.get(), err.read_end.get(), result.out, result.err);
  }
  // A nonzero exit or a signal is no error here; the caller finds it in wait_status.
  auto status = wait_for(pid);
  if (!status) return std::move(status).error();
  result.wait_status = *status;
  return result;
}

Result<pid_t> start_program(const std::string& path, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto argv = argv_of(path, args);
  pid_t pid = 0;
  // No search path here: a bare name is taken relative to the working directory.
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error::from_errno(rc);
  return pid;
}

pvk_common::Status spawn_in_new_group(const std::string& path, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means the child's own process id becomes its group id.
  posix_spawnattr_setpgroup(&attr, 0);
  auto argv = argv_of(path, args);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::from_errno(rc);
  // The thread holds its own copy of pid, as it outlives this call. Success therefore says only
  // that the program started; its exit status is dropped.
  std::thread([pid] {
    set_current_thread_name("reap-child");
    (void)wait_for(pid);
  }).detach();
  return pvk_common::ok();
}

std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string out = fmt::format("signal: {} ({})", WTERMSIG(status), detail::signal_name(WTERMSIG(status)));
    // WCOREDUMP has meaning only for a child ended by a signal, hence its place inside this
    // branch.
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
  }
  return fmt::format("unrecognised wait status: {}", status);
}

}  // namespace sys
