// The processes of the system that started another program or ended, as the
// kernel reports them, so that a verdict on the program a process runs can be
// kept for as long as the process provably runs it still.
//
// An event is queued before the process it names can run another instruction of
// its new program (or its pid can name another process): events read after a
// request's bytes were read include every exec and exit of its writer before it
// wrote. (macOS: the audit token of each message names the process as it was
// when it wrote; the product's own source of process events would stand here.)
#pragma once

#include <sys/types.h>

#include <memory>
#include <vector>

#include "libs/pvk_common/base/error.h"

namespace sys {

class ProcessEvents {
 public:
  // Listens to the events of every process from now on. Fails where the system
  // refuses it to this process (Linux: the process connector needs root in the
  // initial user and pid namespaces).
  static pvk_common::Result<std::unique_ptr<ProcessEvents>> open();
  virtual ~ProcessEvents() = default;

  struct Events {
    std::vector<pid_t> changed;  // processes that started a program or ended (thread group ids)
    bool lost = false;           // events were dropped: any process may have changed
    bool failed = false;         // the source is broken: no later read can be trusted
  };
  // Appends the events waiting now to `out`, without waiting for more.
  virtual void read(Events& out) = 0;
  // Readable (or in error) while events wait; -1 when it cannot be polled, and
  // then read is the only way to know.
  virtual int fd() const { return -1; }
};

}  // namespace sys
