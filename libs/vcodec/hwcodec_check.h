// The hardware-codec self-check: the running executable started once per
// process with "--check-hwcodec-config" and supervised from a thread of its
// own: about 30 s to end by itself, then SIGKILL; how it ended is logged.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace vcodec::common::hwcodec {

// Returns at once: nothing when "enable-hwcodec" is "N", a record was set over
// IPC, or a check was started before in this process; else the supervising
// thread.
void start_check_process();
// The supervising thread's body.
void check_process();

namespace testing {
// Test code only: the child's program, the wait step (1 s) and the pause after
// the signal (30 ms); and a fresh once-only guard.
void set_check_program(std::filesystem::path program);
void set_check_timings(std::chrono::milliseconds step, std::chrono::milliseconds pause);
void reset_check_guard();
// Non-zero: SIGKILL is not sent and fails with this errno.
void set_kill_error(int err);
// How many supervising threads this process has started (a declined start
// leaves the count as it was by the time start_check_process returns), and
// how many of them have not ended yet.
int checks_started();
int checks_running();
}  // namespace testing

}  // namespace vcodec::common::hwcodec
