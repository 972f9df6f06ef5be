// Local (Unix-domain) stream sockets as the IPC layer needs them: every
// descriptor non-blocking and close-on-exec from the start, and no SIGPIPE for
// writes to a vanished peer (SO_NOSIGPIPE on macOS; on Linux writes pass
// MSG_NOSIGNAL, see send_flags).
#pragma once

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

}  // namespace sys
