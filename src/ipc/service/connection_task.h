// The task of one admitted connection: reads messages one at a time and hands
// each to the request handler; on "_service" only configuration
// synchronisation passes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "src/ipc/transport/connection.h"
#include "src/ipc/message/data.h"

namespace libquendrix::ipc {

// Index of `SyncConfig` in the variant order of the message type.
inline constexpr size_t kSyncConfigIndex = Data::index_of<Data::SyncConfig>;

// Handles one message (taken over), replying on the connection; returns when done.
using MessageHandler = std::function<awaitable<void>(Connection& conn, Data message)>;

// True only for the exact postfix "_service".
bool is_filtered_postfix(std::string_view postfix);

// Runs until the connection ends: a read error or end of stream, an
// undecodable frame on "_service", or a message other than SyncConfig there.
// Each message is read as Connection::next reads it and handed to `handle`.
awaitable<void> run_connection(Connection conn, std::string postfix, MessageHandler handle);

}  // namespace libquendrix::ipc
