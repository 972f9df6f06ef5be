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

// Called once the channel listens and its admission runs, with the executor
// of the loop's runtime.
using ListeningHook = std::function<void(const boost::asio::any_io_executor&)>;

// The accept loop; completes only with an error (the endpoint could not be
// prepared). `listening`, when given, runs on the loop's thread as soon as the
// channel takes connections: work that the first answer does not need can
// wait for it instead of delaying the socket.
awaitable<Error> accept_loop(std::string postfix, ConnectionTask task, ListeningHook listening = {});

// Builds a single-threaded runtime on the calling thread, runs accept_loop on
// it and returns its error; returns only when the server has failed.
Error serve(std::string postfix, ConnectionTask task, ListeningHook listening = {});

}  // namespace libquendrix::ipc
