/*
 * Answers questions about the running process from its argument list and stored configuration.
 * Both role checks look at the argument after the program name. It comes from the replaceable
 * environment when that holds a list, otherwise from the process's own arguments, read once under
 * a lock. The environment is consulted on every call, so a replacement takes effect at the next
 * check.
 */
#include "src/common/session_role.h"

#include <memory>
#include <mutex>
#include <optional>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/local_config.h"
#include "libs/sys/process.h"
#include "src/pvks_http/api_server.h"

namespace libquendrix::common {

namespace {

// The process's arguments, read once.
std::vector<std::string> own_arguments() {
  static std::mutex mu;
  static std::optional<std::vector<std::string>> args;
  std::lock_guard lock(mu);
  if (!args) args = sys::own_arguments();
  return *args;
}

std::vector<std::string> arguments() {
  const auto env = session_role_env().get();
  return env->arguments ? *env->arguments : own_arguments();
}

std::optional<std::string> first_argument() {
  const auto args = arguments();
  if (args.size() < 2) return std::nullopt;
  return args[1];
}

}  // namespace

bool is_server_process() { return first_argument() == "--server"; }

bool is_main_process() {
  const auto first = first_argument();
  // Only a leading "--" rules the main process out, so "-x" or a file path still counts as main.
  return !first || first->size() < 2 || first->rfind("--", 0) != 0;
}

bool is_custom_client() { return pvk_common::config::app_name() != "Quendrix"; }

std::string get_local_option(std::string_view key) {
  std::string value = pvk_common::config::LocalConfig::get_option(key);
  if (key == "lang" && (value == "pt" || value == "br")) return "pt-br";
  // Only an empty value is replaced, so a stored "Y" is returned whatever the rendezvous server
  // is.
  if ((key == "enable-webrtc" || key == "enable-udp-punch" || key == "enable-ipv6-punch") && value.empty() &&
      !pvks_http::is_public_server_url(pvk_common::config::Config::get_rendezvous_server()))
    return "N";
  return value;
}

sys::Replaceable<SessionRoleEnv>& session_role_env() {
  static sys::Replaceable<SessionRoleEnv> slot(std::make_shared<SessionRoleEnv>());
  return slot;
}

}  // namespace libquendrix::common
