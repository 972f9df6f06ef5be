// Configuration synchronisation: a push stores the sender's records, a pull
// answers with the service's.
#pragma once

#include "src/ipc/transport/connection.h"
#include "src/ipc/message/data.h"

namespace libquendrix::ipc {

// The SyncConfig arm: a push when the message carries records, else a pull.
// The records of a push are taken from `request`.
awaitable<void> handle_sync_config(Connection& conn, Data::SyncConfig& request);

}  // namespace libquendrix::ipc
