// Which processes started one of a few chosen program files, as the kernel
// reports it, so that a check of the program a process runs can tell whether
// the process became that program only after a given moment.
//
// A process that wrote a request and then exec'd an admitted program looks,
// once the exec is done, like that program. Linux attaches no time to the bytes
// of a stream socket, so the service learns of execs from the kernel: the exec
// of a watched file is queued as an event before the process shows the new file
// as its executable, so a check that reads the executable first and the events
// second never misses the exec that led to what it saw. (macOS: the audit token
// of each message names the process as it was when it wrote, and fails once the
// process has exec'd; no watch is needed there.)
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "libs/pvk_common/base/error.h"
#include "libs/sys/peer_cred.h"

namespace sys {

class ExecWatch {
 public:
  // A watch of no file yet. Fails where the system offers no such watch or
  // refuses it to this process (Linux: fanotify needs root).
  static pvk_common::Result<std::unique_ptr<ExecWatch>> open();
  ~ExecWatch();
  ExecWatch(const ExecWatch&) = delete;
  ExecWatch& operator=(const ExecWatch&) = delete;

  // Watches the regular file that the entry `name` of the folder `dir` is (a
  // link is not followed; `dir` may be AT_FDCWD), or with a null `name`, the
  // file the descriptor `dir` is open on. Returns that file's identity, which is
  // the file watched even if the name is replaced meanwhile.
  pvk_common::Result<FileId> watch(int dir, const char* name);

  // Watches every file in the folder at `path`, present or added later, as it
  // is reached through the folder (not through another link to the same file).
  pvk_common::Status watch_folder(const std::string& path);

  // The same as watch for the executable file this process runs.
  pvk_common::Result<FileId> watch_own_image();

  // Readable while events wait.
  int fd() const { return fd_; }

  struct Events {
    std::vector<pid_t> execs;  // processes that started a watched file, in order
    bool lost = false;         // events were dropped or name no process: any process may have exec'd
  };
  // Appends the events waiting now to `out`, without waiting for more.
  void read(Events& out);

 private:
  ExecWatch(int fd, bool fids) : fd_(fd), fids_(fids) {}
  int fd_;
  bool fids_;  // events name files by handle, not by an open descriptor
};

}  // namespace sys
