// The automatic update: a thread of the service that, every so often, checks
// for a newer release and hands a verified download to the bundle install.
// Each round's outcome decides how long it sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "libs/pvk_common/base/error.h"
#include "src/platform/macos/gui_sessions.h"
#include "src/platform/macos/install.h"
#include "src/updater/update_hash.h"

namespace libquendrix::updater {

using Seconds = std::chrono::duration<double>;

// Everything a round asks of the world; the production form uses the real
// operations, tests replace any of them.
struct SchedulerEnv {
  std::function<bool()> has_no_active_sessions;
  std::function<void(Seconds)> sleep;
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<pvk_common::Status()> check_software_update;
  std::function<std::string()> software_update_url;
  std::function<pvk_common::Result<VerifiedUpdate>(const std::string& url)> fetch_verified_update;
  std::function<pvk_common::Status(const std::string& url, const std::filesystem::path& target, uint64_t size,
                                    const std::string& sha256)>
      download;
  std::function<pvk_common::Status(const std::string& image, const std::string& version)> install;
  // At thread start when the failure marker is there: brings back what a
  // killed bundle-swap script left stopped. May be empty.
  std::function<void()> recover_interrupted_update;

  static SchedulerEnv production();
};

enum class Outcome { ActiveSession, Failed, HandedOver, Disabled, CustomClient, NoUpdate };

struct RoundResult {
  Outcome outcome;
  std::string error;  // the message of a failed round
};

// The sleep after a round: 600, 1800 or 86400 s.
std::chrono::seconds sleep_after(Outcome outcome);

// At thread start: recovers from a killed bundle swap, waits out the rest of
// the retry interval of a failed update and removes the failure marker.
void handle_failure_marker(const SchedulerEnv& env);

// One round, from the session check to the hand-over; the update lock is held
// from its start to its end.
RoundResult run_round(const SchedulerEnv& env);

// Logs a round's outcome (message and level of its kind).
void log_outcome(const RoundResult& result);

// Removes the root-owned, 0700, at least 30-minute-old leftovers of earlier
// rounds from the temporary directory, and detaches and removes the mount
// directories (root-owned, as old) that a killed install left attached.
void sweep_stale_directories(const SchedulerEnv& env);

// The thread's body: never returns.
[[noreturn]] void run_scheduler(const SchedulerEnv& env);

// Sleeps the full duration, continuing after interruptions.
void sleep_fully(Seconds duration);

}  // namespace libquendrix::updater
