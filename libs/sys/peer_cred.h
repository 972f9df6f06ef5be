// Credentials of the process at the other end of a local stream socket, and the
// processes that hold that end.
//
// A pid alone does not name a peer for long: the process may exec another program
// after connecting, or hand its descriptor to another process. On macOS the peer's
// audit token binds the identity to the connection (its pid version changes on
// exec); on Linux the same binding is reached by also checking every process that
// holds the peer end of the connection, after the pid's executable was checked.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "libs/pvk_common/base/error.h"

namespace sys {

struct PeerCred {
  std::optional<pid_t> pid;  // present only when the system reports a pid above 0
  std::optional<uid_t> uid;
};

// The peer's pid and uid as the kernel recorded them at connect time (SO_PEERCRED).
// Both are absent when the query fails.
PeerCred peer_cred(int fd);

// Only the peer's uid; absent when the query fails.
std::optional<uid_t> peer_uid(int fd);

// The processes that hold the other end of the connected local socket `fd` at the
// time of the call, in ascending pid order. The peer end is found through the
// socket-diagnostics netlink interface and its holders through /proc/*/fd.
// Processes whose descriptor table cannot be read are passed over (only root sees
// every process). Fails when the peer end cannot be identified.
pvk_common::Result<std::vector<pid_t>> peer_end_holders(int fd);

}  // namespace sys
