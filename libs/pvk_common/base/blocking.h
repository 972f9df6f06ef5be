// Threads that must never block, and the check that keeps them so.
//
// A thread that serves many tasks from one event loop (the IPC thread, each
// runtime's io_context thread) marks itself with a NonBlockingScope while it
// runs the loop. Every blocking primitive (the atomic file writer, the program
// runner, the HTTP client) calls assert_blocking_allowed first: on a marked
// thread that is a broken invariant, reported on standard error with the call
// and the thread's mark, and the process aborts. Blocking work belongs on a
// blocking pool (ipc::spawn_blocking).
//
// The check is compiled in (QX_CHECK_BLOCKING, defined for blocking.cpp alone)
// in Debug builds and in every tree ./dev makes, tests included; a build for
// shipping leaves it out, and the call then returns at once.
#pragma once

#include <string_view>

namespace pvk_common {

// Marks the calling thread, for the scope's life, as one that must never block;
// `what` names the thread in the report (a literal, it is kept by pointer).
// Scopes nest: the previous mark comes back when the inner scope ends.
class NonBlockingScope {
 public:
  explicit NonBlockingScope(const char* what);
  ~NonBlockingScope();
  NonBlockingScope(const NonBlockingScope&) = delete;
  NonBlockingScope& operator=(const NonBlockingScope&) = delete;

 private:
  const char* previous_;
};

// The mark of the calling thread, or null when it may block.
const char* non_blocking_mark();

// Aborts the process, after a report naming `call`, when the calling thread is
// marked as one that must never block. Does nothing in a build without the check.
void assert_blocking_allowed(std::string_view call);

// Whether this build checks (compiled with QX_CHECK_BLOCKING).
bool blocking_check_enabled();

}  // namespace pvk_common
