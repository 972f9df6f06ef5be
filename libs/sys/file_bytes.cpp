/*
 * Collects bytes until read returns 0, so no file size is needed beforehand; read_file_bytes owns
 * the descriptor and only lends it to read_all.
 */
#include "libs/sys/file_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "libs/sys/unique_fd.h"

namespace sys {

FileBytes read_all(int fd) {
  FileBytes out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure: the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.err = errno;
      out.failed_read = true;
      return out;
    }
    if (n == 0) return out;
    out.text.append(buf, size_t(n));
  }
}

FileBytes read_file_bytes(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    FileBytes out;
    out.err = errno;
    return out;
  }
  return read_all(fd.get());
}

}  // namespace sys
