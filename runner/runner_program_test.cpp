// The program Quendrix: it starts, loads its window with the core library that
// lies next to it (or without one), and ends with status 0 when asked to quit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, which lets callers poll before the child has
// created it.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts exact matches of whole lines; a line that merely contains the text does not count.
size_t count_lines(const std::string& text, const std::string& line) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

// Starts `program` with standard error going to `err`.
pid_t start(const fs::path& program, const fs::path& err) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Redirected before the exec, so the program inherits the file as its standard error.
    FILE* f = std::freopen(err.c_str(), "w", stderr);
    // _exit skips the exit handlers and buffered output copied from the test process. Codes 126
    // and 127 fail the later check for status 0.
    if (!f) ::_exit(126);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Polls every 20 ms and gives up with false at the scaled deadline.
bool wait_for_line(const fs::path& err, const std::string& line) {
  const auto deadline = std::chrono::steady_clock::now() + qx_test::scaled(std::chrono::seconds(20));
  while (std::chrono::steady_clock::now() < deadline) {
    if (count_lines(read_all(err), line) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Returns the exit status, or 128 plus the signal number if a signal ended the child: an unhandled
// SIGTERM (15) gives 143. A child still running at the deadline is killed and reaped, and the
// result is -1.
int wait_exit(pid_t pid) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + qx_test::scaled(std::chrono::seconds(20));
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

struct ProgramCase {
  const char* name;
  bool with_core;
  std::string loaded_line;  // written once the window is being loaded
  std::string absent_line;  // never written
};

TEST(RunnerProgram, LoadsItsWindowAndEndsWithStatusZeroOnSigterm) {
  // The two rows mirror each other: the line one expects is the line the other forbids.
  const std::vector<ProgramCase> cases = {
      {"with the core library", true, "[stub-core] quendrix_core_main", "[Quendrix] core library unavailable"},
      {"without core library", false, "[Quendrix] core library unavailable", "[stub-core] quendrix_core_main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qx_test::TempDir dir;
    const fs::path program = dir / "Quendrix";
    // The program looks for the core library in its own directory, so a private copy lets each
    // case decide whether one is found.
    fs::copy_file(QX_RUNNER_BIN, program);
    if (c.with_core) fs::copy_file(QX_STUB_CORE, dir / "liblibquendrix.so");
    const fs::path err = dir / "stderr.txt";
    const pid_t pid = start(program, err);
    ASSERT_GT(pid, 0);
    // Kept for a check further down instead of asserted here, so the child is stopped and reaped
    // even when the line never appears.
    const bool loaded = wait_for_line(err, c.loaded_line);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_TRUE(loaded) << read_all(err);
    // Read again after the child has ended, so the counts cover its complete output.
    const std::string text = read_all(err);
    EXPECT_EQ(count_lines(text, c.loaded_line), 1u) << text;
    EXPECT_EQ(count_lines(text, c.absent_line), 0u) << text;
    // The untitled-file request comes before launching finishes: the core is not asked.
    EXPECT_EQ(count_lines(text, "[stub-core] handle_applicationShouldOpenUntitledFile"), 0u) << text;
  }
}

}  // namespace
