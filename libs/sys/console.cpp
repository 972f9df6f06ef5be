/*
 * Takes the uid from a single stat call, whose errno is not returned on failure.
 */
#include "libs/sys/console.h"

#include <sys/stat.h>

namespace sys {

std::optional<uid_t> console_owner() {
  struct stat st {};
  if (::stat("/dev/console", &st) != 0) return std::nullopt;
  return st.st_uid;
}

}  // namespace sys
