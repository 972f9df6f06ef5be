// The scheduling priority of the calling thread.
#pragma once

namespace sys {

// Raises the calling thread above ordinary processes, so that a busy machine
// (many processes at the default priority) cannot crowd it out. Only a
// privileged process may do so; elsewhere nothing changes. True when raised.
// (Linux: the thread's nice value to -20; macOS: the user-interactive QoS class.)
bool raise_current_thread_priority();

}  // namespace sys
