#include "libs/sys/local_socket.h"

#include <sys/socket.h>

namespace sys {

int open_local_stream_socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

// accept4 sets both flags in the same call, so no descriptor ever leaks into a
// child started in between.
int accept_local_connection(int listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

int open_local_socket_pair(int fds[2]) {
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
}

int local_send_flags() { return MSG_NOSIGNAL | MSG_DONTWAIT; }

}  // namespace sys
