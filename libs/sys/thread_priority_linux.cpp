#include "libs/sys/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace sys {

namespace {

constexpr int kRaisedNice = -20;

}  // namespace

// On Linux the nice value belongs to the thread named by its id.
bool raise_current_thread_priority() { return ::setpriority(PRIO_PROCESS, id_t(::gettid()), kRaisedNice) == 0; }

// A new thread takes its creator's nice value: the creator is raised for the
// moment of the creation, then set back.
std::thread start_raised_thread(std::function<void()> body) {
  const id_t self = id_t(::gettid());
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, self);
  const bool known = errno == 0;
  const bool raised = known && own != kRaisedNice && ::setpriority(PRIO_PROCESS, self, kRaisedNice) == 0;
  std::thread t(std::move(body));
  if (raised) (void)::setpriority(PRIO_PROCESS, self, own);
  return t;
}

}  // namespace sys
