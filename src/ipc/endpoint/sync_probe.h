// The configuration pull with which the liveness probe asks a "_service" server
// whether it answers.
#pragma once

#include <cstdint>

#include "src/ipc/transport/connection.h"

namespace libquendrix::ipc {

// Sends SyncConfig without content and waits at most `timeout_ms` for the next
// message: true only for SyncConfig with content or SecurityConfigError.
awaitable<bool> service_answers_sync(Connection& conn, uint64_t timeout_ms);

}  // namespace libquendrix::ipc
