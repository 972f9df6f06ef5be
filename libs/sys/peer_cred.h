// Credentials of the processes at the other end of a local stream socket: the
// one that opened the connection, and the one that wrote each piece of data.
//
// A pid alone does not name a peer for long: the process may exec another
// program after connecting, or hand its descriptor to another process. So the
// service checks the writer of every request, not only the opener of the
// connection (macOS: the audit token of each message; Linux: the credentials the
// kernel attaches to every write once SO_PASSCRED is on), and it identifies the
// program a process runs by the identity of the file it runs, never by a path.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "libs/pvk_common/base/error.h"

namespace sys {

struct PeerCred {
  std::optional<pid_t> pid;  // present only when the system reports a pid above 0
  std::optional<uid_t> uid;
  friend bool operator==(const PeerCred&, const PeerCred&) = default;
};

// The peer's pid and uid as the kernel recorded them at connect time (SO_PEERCRED).
// Both are absent when the query fails.
PeerCred peer_cred(int fd);

// Only the peer's uid; absent when the query fails.
std::optional<uid_t> peer_uid(int fd);

// Makes every connection later accepted on the listening socket `listener`
// deliver, with each read, the credentials of the process that wrote the bytes
// (Linux: SO_PASSCRED; the accepted sockets inherit it, and bytes written before
// the accept carry the writer's credentials as well). Call it before the socket
// listens: a connection queued before it never carries credentials. 0, or -1
// with errno set.
int enable_sender_credentials(int listener);

// recv(MSG_DONTWAIT) that also reports who wrote the bytes read. One
// read never returns bytes of two writers. `sender` is empty (no pid, no uid)
// when the bytes carry no credentials. Returns as recv: bytes read, 0 at end of
// stream, -1 with errno set.
ssize_t recv_with_sender(int fd, void* buf, size_t len, PeerCred& sender);

// The identity of a file: its device and inode, whatever name reaches it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// The executable file the process `pid` runs now, by identity. Linux: the stat
// of /proc/<pid>/exe, which is the mapped file itself even when it was deleted,
// renamed, or hidden under a mount in another mount namespace. (macOS: the
// vnode of the process named by an audit token, which fails once the process has
// exec'd.) Fails when the process is gone or cannot be inspected, and when it
// lives in another pid namespace than this process: a writer that owns a nested
// pid namespace may claim the pid of any process inside it, so only a pid of our
// own namespace names the writer.
pvk_common::Result<FileId> process_image(pid_t pid);

// The same answer as process_image, read through the /proc directory of the
// process kept open from an earlier question about the same pid while that
// process lives: one call instead of four when one process writes many times.
// Keeps up to 16 directories open; gives them back before it fails for want of
// descriptors.
pvk_common::Result<FileId> kept_process_image(pid_t pid);

// The executable file this process runs, by identity.
pvk_common::Result<FileId> own_image();

}  // namespace sys
