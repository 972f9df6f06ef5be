/*
 * Keeps one process-wide list of call names in the order they were recorded; a mutex guards it,
 * and calls() returns a copy that later recording leaves unchanged.
 */
#include "libs/sys/sim/sim_call_log.h"

#include <mutex>

namespace sys::sim {

namespace {
struct Log {
  std::mutex mu;
  std::vector<std::string> entries;
};
Log& log() {
  static Log l;
  return l;
}
}  // namespace

void record_call(std::string entry) {
  std::lock_guard lock(log().mu);
  log().entries.push_back(std::move(entry));
}

std::vector<std::string> calls() {
  std::lock_guard lock(log().mu);
  return log().entries;
}

void clear_calls() {
  std::lock_guard lock(log().mu);
  log().entries.clear();
}

}  // namespace sys::sim
