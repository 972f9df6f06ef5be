#include "libs/sys/start_cpu.h"

#include <dirent.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>

#include "libs/sys/thread_priority.h"

namespace sys {
namespace {

cpu_set_t g_before;  // the processors of the holding thread before the hold
std::atomic<bool> g_held{false};

// The raised thread's scheduling before raise_start, while it is raised (the
// raise and its end are made on that thread).
std::optional<SavedScheduling> g_before_raise;

// Sets every thread whose processors differ from those before the hold back to
// them; returns whether there was one (or the threads could not be listed).
bool release_pass() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return false;
  bool changed = false;
  while (const dirent* entry = ::readdir(tasks)) {
    char* end = nullptr;
    const long tid = std::strtol(entry->d_name, &end, 10);
    if (entry->d_name[0] == '.' || *end != '\0' || tid <= 0) continue;
    cpu_set_t now;
    if (::sched_getaffinity(pid_t(tid), sizeof now, &now) != 0 || CPU_EQUAL(&now, &g_before)) continue;
    if (::sched_setaffinity(pid_t(tid), sizeof g_before, &g_before) == 0) changed = true;
  }
  ::closedir(tasks);
  return changed;
}

}  // namespace

bool hold_start_on_this_cpu() {
  if (g_held.load()) return true;
  const int cpu = ::sched_getcpu();
  if (cpu < 0 || ::sched_getaffinity(0, sizeof g_before, &g_before) != 0) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) return false;
  g_held = true;
  return true;
}

void release_start_cpu() {
  if (!g_held.exchange(false)) return;
  // A thread that a held thread started while the list was read is found on
  // the next pass; a few passes suffice however many threads start meanwhile.
  for (int pass = 0; pass < 8 && release_pass(); ++pass) {
  }
}

bool raise_start() {
  if (g_before_raise) return true;
  auto saved = SavedScheduling::of_current_thread();
  if (!saved || !raise_current_thread_priority()) return false;
  g_before_raise = saved;
  return true;
}

void end_start_raise() {
  if (!g_before_raise) return;
  g_before_raise->restore();
  g_before_raise.reset();
}

}  // namespace sys
