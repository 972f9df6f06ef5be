// Helpers shared by the unit and whole-program tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/sys/unique_fd.h"

namespace qx_test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable for the guard's lifetime.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct ProcessOutput {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] with the arguments, feeding `input` on standard input.
ProcessOutput run_process(const std::vector<std::string>& argv, const std::string& input = {});

// Runs Debian's Python (/usr/bin/python3, which sees the python3-* packages)
// with `script` given by -c and extra arguments.
ProcessOutput run_python(const std::string& script, const std::vector<std::string>& args = {},
                         const std::string& input = {});

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// Path of a file under tests/data of the source tree.
std::filesystem::path data_path(const std::string& rel);

// A deadline for a test: `base_ms` times the factor in QX_TEST_TIME_SCALE (a
// number >= 1 for slow or loaded machines; unset or unreadable means 1).
uint64_t scaled_ms(uint64_t base_ms);
inline std::chrono::milliseconds scaled(std::chrono::milliseconds base) {
  return std::chrono::milliseconds(scaled_ms(uint64_t(base.count())));
}

// Polls `done` every few milliseconds until it holds or scaled_ms(base_ms) has
// passed; true when it held. For a condition that nothing signals.
bool wait_until(const std::function<bool()>& done, uint64_t base_ms);

// Binds `name` in the abstract socket namespace, a token that no other process
// can hold at the same time and that the kernel frees when the socket closes
// or the process ends, however it ends. Empty when another process holds it.
sys::UniqueFd hold_abstract_name(const std::string& name);

// A user id that no account has, reserved for this process alone (two test
// programs running at once get different ones): what its children do as that
// user (per-user limits, signals) never meets another run's. 0 when none is free.
uint32_t own_unprivileged_uid();

// Makes the calling process (a forked child, as a rule) that user, with the same
// id as its group and no supplementary groups; false when it cannot. Call
// own_unprivileged_uid() in the parent first, so that every child shares its id.
bool become_own_unprivileged_user();

std::string to_hex(const std::string& bytes);
std::string from_hex(const std::string& hex);

}  // namespace qx_test
