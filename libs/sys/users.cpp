#include "libs/sys/users.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace sys {

namespace {

// Reentrant lookup with the buffer size the system recommends (512 bytes when it
// gives none), grown while the entry does not fit.
template <class Lookup>
std::optional<UserEntry> lookup(Lookup&& fn) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? size_t(hint) : 512);
  for (;;) {
    passwd pw{};
    passwd* result = nullptr;
    int rc = fn(&pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !result) return std::nullopt;
    return UserEntry{pw.pw_name ? pw.pw_name : "", pw.pw_dir ? pw.pw_dir : "", pw.pw_uid, pw.pw_gid};
  }
}

}  // namespace

std::optional<UserEntry> user_by_uid(uid_t uid) {
  return lookup([uid](passwd* pw, char* b, size_t n, passwd** r) { return getpwuid_r(uid, pw, b, n, r); });
}

std::optional<UserEntry> user_by_name(const std::string& name) {
  return lookup(
      [&name](passwd* pw, char* b, size_t n, passwd** r) { return getpwnam_r(name.c_str(), pw, b, n, r); });
}

}  // namespace sys
