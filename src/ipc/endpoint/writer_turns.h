// The writer checks of a protected channel's connections, made once per turn
// of the loop for every frame read in that turn (auth::WriterChecks).
#pragma once

#include <string>

#include "src/ipc/transport/connection.h"

namespace libquendrix::ipc {

// The check to give Connection::check_senders for a connection of the channel
// `postfix` on the loop of `ex`.
Connection::SenderTurnCheck turn_sender_check(const boost::asio::any_io_executor& ex, std::string postfix);

}  // namespace libquendrix::ipc
