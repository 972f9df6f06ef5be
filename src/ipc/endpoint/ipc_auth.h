// Authentication of peers on protected IPC channels: only root and the console
// user, and only from this product's own executables.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pvk_common/base/error.h"
#include "libs/sys/peer_cred.h"
#include "libs/sys/replaceable.h"

namespace libquendrix::ipc::auth {

// The canonical path of a process's executable.
pvk_common::Result<std::string> peer_executable_path(int32_t pid);

// Whether two paths name the same file: equal component by component, or the
// same device and inode after following links. Never fails.
bool is_same_file(std::string_view a, std::string_view b);

enum class Verdict {
  Accept,
  Reject,       // logged
  Unavailable,  // the check itself ran out of descriptors or memory; not logged here
};

// Decides on the peer of an accepted socket on a protected channel, from the
// credentials the kernel recorded at connect time: the uid rule first, then
// the program the peer runs. Only Accept admits the connection.
Verdict authorize_peer(int fd, std::string_view postfix);

// The same decision for the processes that wrote requests on admitted
// connections (the credentials the kernel attached to the bytes: the connection
// may have passed to another process since it was opened), for all the
// requests read in one turn of a loop at once: each writer's program is read
// right after its request, and the service's own executable once for the turn.
class WriterChecks {
 public:
  struct Writer {
    sys::PeerCred cred;
    // The program the writer runs, read when the request was noted.
    std::optional<pvk_common::Result<sys::FileId>> image;
  };
  struct Request {
    std::string postfix;
    std::vector<Writer> writers;
    bool heard = false;  // set by decide: every writer is accepted
  };

  // Right after all the bytes of `request` were read.
  void note(Request& request);
  // Once every request of the turn was noted: decides on each (the same
  // verdicts, refusal texts and log lines as authorize_peer).
  void decide(std::span<Request* const> turn);
};

// Whether the process `pid` runs the file at `path` (the same file by identity,
// not by name).
bool runs_file(pid_t pid, const std::string& path);

// The system facts the check rests on. The default reads them from the kernel;
// unit tests install a double (there is no other way to change them).
class PeerFacts {
 public:
  virtual ~PeerFacts() = default;
  virtual sys::PeerCred peer(int fd);
  virtual std::optional<uid_t> console_owner();
  virtual pvk_common::Result<std::string> process_executable(pid_t pid);
  virtual pvk_common::Result<std::string> current_executable();
  // The files the processes run, by identity (sys::process_image, sys::own_image).
  virtual pvk_common::Result<sys::FileId> process_image(pid_t pid);
  // The same for the writer of a request (sys::kept_process_image): an
  // admitted connection's writer is asked about again and again. A connection
  // being admitted is asked about afresh, so that admission, which runs out of
  // descriptors first, still refuses while none is left.
  virtual pvk_common::Result<sys::FileId> writer_image(pid_t pid);
  virtual pvk_common::Result<sys::FileId> own_image();
};
sys::Replaceable<PeerFacts>& peer_facts();

}  // namespace libquendrix::ipc::auth
