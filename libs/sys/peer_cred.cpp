/*
 * Reads a socket peer's credentials through SO_PEERCRED; a failed or odd-sized answer leaves both
 * fields empty, a pid of 0 only the pid.
 */
#include "libs/sys/peer_cred.h"

#include <sys/socket.h>

namespace sys {

PeerCred peer_cred(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return {};
  PeerCred out;
  out.uid = cred.uid;
  if (cred.pid > 0) out.pid = cred.pid;
  return out;
}

std::optional<uid_t> peer_uid(int fd) { return peer_cred(fd).uid; }

}  // namespace sys
