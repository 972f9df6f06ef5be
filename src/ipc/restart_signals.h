// Signals raised when options that other components derive state from change:
// the rendezvous restart request, the audio restart flag and the voice-call
// input device. This process only ever raises them; their consumers (the
// rendezvous connection and the audio service) live elsewhere.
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

namespace libquendrix::server::audio_service {

// Asks the audio service to restart; only ever becomes true.
std::atomic<bool>& restart_flag();

// Logs "restart the audio service, freezing now..." and raises the flag.
void request_restart();

// Records the voice-call input device; with `force` false an already recorded
// device is kept. A change requests an audio restart.
void set_voice_call_input_device(std::optional<std::string> device, bool force);
std::optional<std::string> get_voice_call_input_device();

}  // namespace libquendrix::server::audio_service
