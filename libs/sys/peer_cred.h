// Credentials of the process at the other end of a local stream socket.
#pragma once

#include <sys/types.h>

#include <optional>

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

}  // namespace sys
