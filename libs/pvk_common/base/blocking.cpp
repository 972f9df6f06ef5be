#include "libs/pvk_common/base/blocking.h"

#include <cstdio>
#include <cstdlib>

namespace pvk_common {

namespace {
thread_local const char* t_mark = nullptr;
}  // namespace

NonBlockingScope::NonBlockingScope(const char* what) : previous_(t_mark) { t_mark = what; }

NonBlockingScope::~NonBlockingScope() { t_mark = previous_; }

const char* non_blocking_mark() { return t_mark; }

#ifdef QX_CHECK_BLOCKING
bool blocking_check_enabled() { return true; }

void assert_blocking_allowed(std::string_view call) {
  const char* mark = t_mark;
  if (mark == nullptr) return;
  // Standard error, not the logger: this module is below it, and the process
  // is about to end.
  std::fprintf(stderr, "blocking call on a thread that must not block: %.*s on the %s thread\n",
               static_cast<int>(call.size()), call.data(), mark);
  std::fflush(stderr);
  std::abort();
}
#else
bool blocking_check_enabled() { return false; }

void assert_blocking_allowed(std::string_view) {}
#endif

}  // namespace pvk_common
