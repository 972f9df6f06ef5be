#include "libs/sys/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

namespace sys {

// On Linux the nice value belongs to the thread named by its id.
bool raise_current_thread_priority() { return ::setpriority(PRIO_PROCESS, id_t(::gettid()), -20) == 0; }

}  // namespace sys
