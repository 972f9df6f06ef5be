/*
 * Gives tests temporary directories, environment changes, child processes, scaled deadlines and
 * ids reserved between processes. Python scripts run through the general process runner, which
 * collects both output streams until they close and then reaps the child. Polling takes its
 * deadline from the scaling function, so one environment variable stretches both. The unprivileged
 * user id rests on an abstract socket name, held open until the process ends.
 */
#include "tests/support/support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qx_test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, which is why the
  // template is a modifiable string that then holds the real path.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qxtest-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal is ignored instead of throwing from a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, since setenv may invalidate the pointer. An empty old_ means the
  // variable was unset, and the destructor unsets it again. Guards on the same name must end in
  // reverse order.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

EnvGuard::~EnvGuard() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ProcessOutput run_process(const std::vector<std::string>& argv, const std::string& input) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the pipe's original descriptors out of the program. The copies dup2 makes
  // lack the flag, so standard input, output and error survive the exec.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Does no PATH search, so argv[0] must be a path and argv must not be empty.
    execv(args[0], args.data());
    // Reached only if the exec failed. _exit skips the exit handlers and buffered output inherited
    // from the parent.
    _exit(127);
  }
  // The parent must drop the child's ends: while it held a write end itself, reading that output
  // would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  ProcessOutput r;
  size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    // poll skips negative descriptors, so -1 marks a finished stream here and in the loop below.
    in[1] = -1;
  }
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  int open_reads = 2;
  while (open_reads > 0 || fds[2].fd >= 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hangup can arrive with data still in the pipe, so reading goes on until read returns 0.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
        char buf[65536];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_reads;
        } else {
          (i == 0 ? r.out : r.err).append(buf, size_t(n));
        }
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(fds[2].fd, input.data() + written, input.size() - written);
      if (n > 0) written += size_t(n);
      if (n <= 0 || written == input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by signal 9 gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

ProcessOutput run_python(const std::string& script, const std::vector<std::string>& args,
                         const std::string& input) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, input);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

std::filesystem::path data_path(const std::string& rel) {
#ifdef QX_SOURCE_DIR
  return std::filesystem::path(QX_SOURCE_DIR) / "tests/data" / rel;
#else
  return std::filesystem::path("tests/data") / rel;
#endif
}

uint64_t scaled_ms(uint64_t base_ms) {
  double factor = 1;
  if (const char* v = std::getenv("QX_TEST_TIME_SCALE")) {
    char* end = nullptr;
    const double f = std::strtod(v, &end);
    // Text that is no number, or a factor outside 1 to 1000, leaves the factor at 1. With "2.5",
    // 2000 ms becomes 5000.
    if (end != v && f >= 1 && f <= 1000) factor = f;
  }
  return uint64_t(double(base_ms) * factor);
}

bool wait_until(const std::function<bool()>& done, uint64_t base_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_ms(base_ms));
  // The condition is tested before the clock, so it is checked at least once even with a limit of
  // 0.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

sys::UniqueFd hold_abstract_name(const std::string& name) {
  sys::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  if (!fd || name.size() + 1 > sizeof addr.sun_path) return {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // An abstract name starts with a zero byte and includes every byte within the length, so the
  // length stops at the name's end: "abc" counts 4 bytes of sun_path.
  const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return {};
  return fd;
}

uint32_t own_unprivileged_uid() {
  // The reservation is an abstract name held for the process's lifetime. The
  // range stays below 65536 so that it exists in a container's user namespace too.
  static const uint32_t uid = [] {
    for (uint32_t candidate = 61100; candidate < 61600; ++candidate) {
      // The id serves as both user and group, so neither may exist.
      if (::getpwuid(candidate) || ::getgrgid(candidate)) continue;
      sys::UniqueFd held = hold_abstract_name("qx-test-uid-" + std::to_string(candidate));
      if (!held) continue;
      (void)held.release();  // kept open until the process ends
      return candidate;
    }
    return 0u;
  }();
  return uid;
}

bool become_own_unprivileged_user() {
  const uint32_t uid = own_unprivileged_uid();
  // The groups change first, because after setuid the process may no longer be allowed to change
  // them. The check for 0 keeps "none free" from meaning root.
  return uid != 0 && ::setgroups(0, nullptr) == 0 && ::setgid(gid_t(uid)) == 0 && ::setuid(uid_t(uid)) == 0;
}

std::string to_hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes from 0x80 up do not give a negative index; 0xaf becomes "af".
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  // An odd last digit is dropped: "abc" gives the single byte 0xab. A pair that does not start as
  // a hex number makes stoi throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace qx_test
