/*
 * Replacing a descriptor closes the old one unless both are equal.
 */
#include "libs/sys/unique_fd.h"

#include <unistd.h>

namespace sys {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace sys
