// The rendezvous restart request, raised when options the rendezvous connection
// derives its state from change. This process only ever raises it; its consumer
// (the rendezvous connection) lives elsewhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace libquendrix::rendezvous_mediator {

// The two restart flags, set together by every restart request.
std::atomic<bool>& restart_flag_first();
std::atomic<bool>& restart_flag_second();

// The wake-up of tasks waiting for a restart request: every request notifies
// the waiters registered at that moment. The generation counts the requests
// so far; a waiter that arrives later sees no stored notification.
uint64_t restart_generation();
// Blocks until a request is raised after `generation` was read (tests and a
// consumer thread).
void wait_for_restart_after(uint64_t generation);

// Sets both flags, wakes the waiters and logs "server restart".
void request_restart();

}  // namespace libquendrix::rendezvous_mediator
