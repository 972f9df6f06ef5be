// Connecting from root to a user's own channel, with a check that the peer is
// the expected program running as that user.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "libs/pvk_common/base/error.h"
#include "src/ipc/transport/connection.h"

namespace libquendrix::ipc {

// Connects to `socket_path` within `timeout_ms`. With `expected_executable` the
// peer must run as `uid` and run that program (the same file by identity, not
// by name), else the connection is closed and the error is "Rejected user
// IPC peer for uid N".
boost::asio::awaitable<pvk_common::Result<Connection>> connect_for_uid(
    uint32_t uid, const std::string& socket_path, uint64_t timeout_ms,
    const std::optional<std::string>& expected_executable);

}  // namespace libquendrix::ipc
