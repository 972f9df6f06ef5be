// The audio service's restart flag and voice-call input device, raised or set
// when options change. This process only ever raises the flag; its consumer (the
// audio service) lives elsewhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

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
