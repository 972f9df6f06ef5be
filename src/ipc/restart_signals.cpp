/*
 * Holds process-wide restart signals in function-local statics, each built on first use. A
 * rendezvous restart sets two atomic flags, then raises a counter under a mutex and wakes the
 * waiters, who compare it with the value they read earlier. The audio side has one flag, raised
 * directly or through a change of the recorded voice-call device.
 */
#include "src/ipc/restart_signals.h"

#include <condition_variable>
#include <mutex>

#include "libs/pvk_common/log/log.h"

namespace libquendrix::rendezvous_mediator {

namespace {

struct Notify {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t generation = 0;
};

Notify& notify() {
  static Notify n;
  return n;
}

}  // namespace

std::atomic<bool>& restart_flag_first() {
  static std::atomic<bool> f{false};
  return f;
}

std::atomic<bool>& restart_flag_second() {
  static std::atomic<bool> f{false};
  return f;
}

uint64_t restart_generation() {
  auto& n = notify();
  std::lock_guard lock(n.mu);
  return n.generation;
}

void wait_for_restart_after(uint64_t generation) {
  auto& n = notify();
  std::unique_lock lock(n.mu);
  // A request made since the read ends the wait at once: read 4, counter now 5.
  n.cv.wait(lock, [&] { return n.generation != generation; });
}

void request_restart() {
  restart_flag_first().store(true);
  restart_flag_second().store(true);
  {
    auto& n = notify();
    // Shares the waiters' mutex, so the increment cannot slip between a waiter's check and its
    // sleep.
    std::lock_guard lock(n.mu);
    ++n.generation;
  }
  notify().cv.notify_all();
  QX_INFO("libquendrix::rendezvous_mediator", "server restart");
}

}  // namespace libquendrix::rendezvous_mediator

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
    // Unforced, "b" does not replace a recorded "a", and no restart follows.
    if (!force && d.value) return;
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
