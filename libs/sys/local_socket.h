// Local (Unix-domain) stream sockets as the IPC layer needs them: every
// descriptor non-blocking and close-on-exec from the start, and no SIGPIPE for
// writes to a vanished peer (SO_NOSIGPIPE on macOS; on Linux writes pass
// MSG_NOSIGNAL, see send_flags).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "libs/sys/unique_fd.h"

namespace sys {

// A new local stream socket; -1 with errno set on failure.
int open_local_stream_socket();

// The next pending connection of a listening local socket; -1 with errno set
// (EAGAIN when none is pending).
int accept_local_connection(int listener);

// A connected pair of local stream sockets, both non-blocking and
// close-on-exec; 0, or -1 with errno set.
int open_local_socket_pair(int fds[2]);

// Flags for send(2) on a local socket: never block, never raise SIGPIPE.
int local_send_flags();

// How many connections wait in the listen queue of one listening local socket.
// The queue is first in, first out and only accepting takes from it, so after
// that many accepts every connection accepted was queued after the count was
// taken. (Linux: sock_diag's receive-queue length of the listener, asked through
// a netlink socket kept open; the kernel finds the listener by a walk over the
// local sockets of the network namespace, so ask it sparingly.)
class ListenQueue {
 public:
  // For the listener `listener`, which must outlive this object.
  explicit ListenQueue(int listener);
  // The connections waiting now; -1 with errno set when it cannot be told.
  long pending();

 private:
  ino_t ino_ = 0;
  uint32_t seq_ = 0;
  UniqueFd diag_;
};

}  // namespace sys
