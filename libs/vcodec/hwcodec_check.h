// The hardware-codec self-check: the running executable started once per
// process with "--check-hwcodec-config" and supervised from a thread of its
// own: about 30 s to end by itself, then SIGKILL; how it ended is logged.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "libs/sys/replaceable.h"

namespace vcodec::common::hwcodec {

// Returns at once: nothing when "enable-hwcodec" is "N", a record was set over
// IPC, or a check was started before in this process; else the supervising
// thread.
void start_check_process();
// The supervising thread's body.
void check_process();

// What the check takes from the process, read once at its start; tests
// replace it through hwcodec_check_env().
struct HwcodecCheckEnv {
  std::optional<std::filesystem::path> program;  // the child's program; unset: the running executable
  std::chrono::milliseconds step{1000};          // between two queries of the child's state
  std::chrono::milliseconds pause{30};           // after the signal
  int kill_error = 0;  // non-zero: SIGKILL is not sent and fails with this errno
};
sys::Replaceable<HwcodecCheckEnv>& hwcodec_check_env();

// A fresh once-only guard, so that the next start_check_process starts a check
// (tests).
void reset_check_guard();
// How many supervising threads this process has started (a declined start
// leaves the count as it was by the time start_check_process returns), and
// how many of them have not ended yet (tests).
int checks_started();
int checks_running();

}  // namespace vcodec::common::hwcodec
