// Queries a process makes to the session server over the main IPC channel: the
// values it receives are copied into the local configuration; without an answer
// the local values stand.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/options.h"
#include "libs/sys/process.h"
#include "libs/sys/replaceable.h"
#include "src/ipc/transport/connection.h"

namespace libquendrix::ipc {

// Per thread, off at start: when on, a root caller's connection to the main
// channel goes to the channel of the user whose session server runs (see
// connect_channel). Nothing in the service turns it on.
extern thread_local bool prefer_user_main_ipc;

// A connection to the channel of `postfix` within `timeout_ms`: the effective
// user's, or, for root asking for the main channel with prefer_user_main_ipc on
// in the calling thread, that of the session server's user.
awaitable<pvk_common::Result<Connection>> connect_channel(std::string postfix, uint64_t timeout_ms);

// The user id of the session server: the user of the processes of this very
// executable started with "--server" as their second argument, the console
// owner deciding between several (or standing in for none).
pvk_common::Result<uid_t> find_session_server_uid();

// The system facts the search rests on. The default reads them from the
// system; tests install a double.
class ServerSearchFacts {
 public:
  virtual ~ServerSearchFacts() = default;
  virtual uid_t effective_uid();
  virtual pid_t own_pid();
  virtual pvk_common::Result<std::string> current_executable();
  virtual pvk_common::Result<std::vector<sys::ProcessEntry>> process_table();
  virtual pvk_common::Result<std::string> process_executable(pid_t pid);
  virtual pvk_common::Result<uid_t> process_uid(pid_t pid);
  virtual std::optional<uid_t> console_owner();
};
sys::Replaceable<ServerSearchFacts>& server_search_facts();

// The proxy setting and "allow-websocket" of the session server (stored here
// too), or the local ones when it does not answer within 1000 ms.
awaitable<std::pair<std::optional<pvk_common::config::Socks5Server>, std::string>> get_socks_ws_async();

// The session server's option map (stored here through set_options and returned
// as received), or the local effective map when it does not answer within 1000 ms.
awaitable<pvk_common::config::StringMap> get_options_async();

}  // namespace libquendrix::ipc
