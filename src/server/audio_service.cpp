/*
 * Keeps an optional device name behind a mutex and a restart flag as an atomic. Recording a
 * different device raises the flag, after the device lock has been released.
 */
#include "src/server/audio_service.h"

#include <mutex>

#include "libs/pvk_common/log/log.h"

namespace libquendrix::server::audio_service {

namespace {

struct Device {
  std::mutex mu;
  std::optional<std::string> value;
};

Device& device() {
  static Device d;
  return d;
}

}  // namespace

std::atomic<bool>& restart_flag() {
  static std::atomic<bool> f{false};
  return f;
}

void request_restart() {
  QX_INFO("libquendrix::server::audio_service", "restart the audio service, freezing now...");
  if (!restart_flag().load()) {
    bool expected = false;
    restart_flag().compare_exchange_strong(expected, true);
  }
}

void set_voice_call_input_device(std::optional<std::string> dev, bool force) {
  {
    auto& d = device();
    std::lock_guard lock(d.mu);
    // With "a" recorded, an unforced "b" is dropped and no restart is requested.
    if (!force && d.value) return;
    // Two empty optionals are equal, so clearing an unset device requests nothing.
    if (d.value == dev) return;
    d.value = std::move(dev);
  }
  request_restart();
}

std::optional<std::string> get_voice_call_input_device() {
  auto& d = device();
  std::lock_guard lock(d.mu);
  return d.value;
}

}  // namespace libquendrix::server::audio_service
