// The IPC server of one channel: prepares the endpoint, accepts connections,
// authenticates peers on protected channels and gives each admitted
// connection a task of its own.
#pragma once

#include <functional>
#include <string>

#include "libs/pvk_common/base/error.h"
#include "src/ipc/transport/connection.h"

namespace libquendrix::ipc {

// The body of one admitted connection's task (run_connection in the service).
using ConnectionTask = std::function<awaitable<void>(Connection conn, std::string postfix)>;

// The accept loop; completes only with an error (the endpoint could not be prepared).
awaitable<Error> accept_loop(std::string postfix, ConnectionTask task);

// Builds a single-threaded runtime on the calling thread, runs accept_loop on
// it and returns its error; returns only when the server has failed.
Error serve(std::string postfix, ConnectionTask task);

}  // namespace libquendrix::ipc
