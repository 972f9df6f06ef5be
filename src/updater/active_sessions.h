// Whether any graphical user's session server has an active remote session:
// asked from root over each user's main channel before and during an update.
// Anything that keeps a clear answer from coming counts as active.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <vector>

#include "libs/pvk_common/base/error.h"

namespace libquendrix::updater {

// True only when every graphical user's server answered that it has no active
// connection; false otherwise, with the reason logged. Blocks the caller.
bool has_no_active_sessions();

// The asynchronous body, asking the users `uids` in turn: the answer, or the
// first failure.
boost::asio::awaitable<pvk_common::Result<bool>> query_active_connections(std::vector<uint32_t> uids);

}  // namespace libquendrix::updater
