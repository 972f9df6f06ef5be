// Configuration synchronisation: a push stores the sender's records, a pull
// answers with the service's.
#pragma once

#include <time.h>

#include <functional>

#include "libs/sys/replaceable.h"
#include "src/ipc/transport/connection.h"
#include "src/ipc/message/data.h"

namespace libquendrix::ipc {

// The SyncConfig arm: a push when the message carries records, else a pull.
// The records of a push are taken from `request`.
awaitable<void> handle_sync_config(Connection& conn, Data::SyncConfig& request);

// What the answers to pulls ask of the world; tests replace it for a scope
// through pull_answers_env().
struct PullAnswersEnv {
  // The real-time clock, against which a settings file's change time is judged
  // old enough for its answer to be kept.
  std::function<timespec()> real_time;
};
sys::Replaceable<PullAnswersEnv>& pull_answers_env();

}  // namespace libquendrix::ipc
