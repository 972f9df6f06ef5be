/*
 * Asks gethostname anew on each read, behind a replaceable source built on first use.
 */
#include "libs/sys/hostname.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sys {

pvk_common::Result<std::string> LinuxHostName::read() {
  char buf[256];
  if (gethostname(buf, sizeof buf - 1) != 0) return pvk_common::Error::from_errno(errno, "gethostname");
  // POSIX leaves open whether a truncated name is terminated, so the last byte is set here.
  buf[sizeof buf - 1] = '\0';
  return std::string(buf, strnlen(buf, sizeof buf - 1));
}

Replaceable<HostNameSource>& host_name_source() {
  static Replaceable<HostNameSource> slot(std::make_shared<LinuxHostName>());
  return slot;
}

}  // namespace sys
