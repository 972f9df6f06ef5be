// Facts about the running process that the session-side requests read: its
// role from its own arguments (fixed at first use), whether the application is
// a custom client, and the local options as those requests see them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/sys/replaceable.h"

namespace libquendrix::common {

// The first argument after the program name is exactly "--server".
bool is_server_process();
// No first argument, or one that is shorter than two bytes or does not begin with "--".
bool is_main_process();
// The application name is not exactly "Quendrix".
bool is_custom_client();

// The local option: "lang" "pt" or "br" reads "pt-br"; an unset
// "enable-webrtc", "enable-udp-punch" or "enable-ipv6-punch" reads "N" unless the
// rendezvous server is the product's public one.
std::string get_local_option(std::string_view key);

// What the role takes from the process; tests replace it through
// session_role_env().
struct SessionRoleEnv {
  std::optional<std::vector<std::string>> arguments;  // unset: the process's own, read once
};
sys::Replaceable<SessionRoleEnv>& session_role_env();

}  // namespace libquendrix::common
