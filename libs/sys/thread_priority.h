// The scheduling priority of the calling thread.
#pragma once

#include <functional>
#include <optional>
#include <thread>

namespace sys {

// Raises the calling thread above ordinary processes, so that a busy machine
// (many processes at the default priority) cannot crowd it out and the thread
// runs as soon as it is woken. Only a privileged process may do so; elsewhere
// nothing changes. True when raised. (Linux: the lowest real-time priority,
// else the thread's nice value to -20; macOS: the user-interactive QoS class.)
bool raise_current_thread_priority();

// Starts `body` on a new thread that runs raised, as by
// raise_current_thread_priority, from its start: on a busy machine a thread
// started at the default priority may wait long for its first turn. Where the
// process may not raise threads, the thread starts at the default priority.
std::thread start_raised_thread(std::function<void()> body);

// The calling thread's scheduling (policy, real-time priority, nice value), to
// be set back later on the same thread.
class SavedScheduling {
 public:
  // Nullopt when it cannot be read.
  static std::optional<SavedScheduling> of_current_thread();
  void restore() const;

 private:
  int policy_ = 0;
  int priority_ = 0;
  int nice_ = 0;
};

}  // namespace sys
