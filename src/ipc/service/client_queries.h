// Queries a process makes to the session server over the main IPC channel: the
// values it receives are copied into the local configuration; without an answer
// the local values stand.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/options.h"
#include "src/ipc/transport/connection.h"

namespace libquendrix::ipc {

// The proxy setting and "allow-websocket" of the session server (stored here
// too), or the local ones when it does not answer within 1000 ms.
awaitable<std::pair<std::optional<pvk_common::config::Socks5Server>, std::string>> get_socks_ws_async();

// The session server's option map (stored here through set_options and returned
// as received), or the local effective map when it does not answer within 1000 ms.
awaitable<pvk_common::config::StringMap> get_options_async();

}  // namespace libquendrix::ipc
