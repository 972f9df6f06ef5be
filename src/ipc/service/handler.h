// The request handler behind every local IPC channel: one message in, at most
// one reply out on the same connection. Configuration requests are answered
// here; work on configuration files and grants goes to the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "src/ipc/transport/connection.h"
#include "src/ipc/message/data.h"

namespace libquendrix::ipc {

// Handles one request; failures are answered or logged, never returned.
awaitable<void> handle_request(Connection& conn, Data request);

// The task of one admitted connection: reads messages and hands each to the
// handler (with the "_service" filter). The server runs it per connection.
awaitable<void> serve_connection(Connection conn, std::string postfix);

// Last-click and last mouse-move times; nothing in the service records them.
std::atomic<int64_t>& last_click_time();
std::atomic<int64_t>& last_mouse_move_time();

// The fingerprint text of a public key: lower-case hexadecimal in groups of
// four digits separated by single spaces.
std::string key_fingerprint(const std::vector<uint8_t>& public_key);

}  // namespace libquendrix::ipc
