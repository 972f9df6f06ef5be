// Keys this process has pressed and not yet released, and their release once
// they have been held too long or when the process exits: a key-down whose
// key-up got lost would otherwise stay down for the whole session.
//
// Releases run as work items on the main queue. A key leaves the held set when
// its release is queued; the release items never touch the set, so a key
// pressed again while its release is on the way stays held. The held set's
// lock is never held together with the injector's or the event simulator's
// lock, and none of them is held while waiting for the main queue: the release
// items hold the injector's or the simulator's lock only while posting.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <variant>

#include "libs/ravik/src/macos/macos_impl.h"
#include "libs/sys/replaceable.h"
#include "src/ipc/message/data.h"

namespace libquendrix::server::input_service {

using Key = libquendrix::ipc::Key;
using MonotonicTime = std::chrono::steady_clock::time_point;

// A key pressed through the generic event simulator, by raw key code.
struct RawKey {
  uint32_t code = 0;
  friend auto operator<=>(const RawKey&, const RawKey&) = default;
};
// A key pressed through the keyboard injector: a control key code (1..9998) or
// kLayoutKeyBase + a character.
struct RavikKey {
  uint64_t code = 0;
  friend auto operator<=>(const RavikKey&, const RavikKey&) = default;
};
// Tag 0 RawKey, tag 1 RavikKey (the variant index). Ordered by tag, then code.
using KeysDown = std::variant<RawKey, RavikKey>;

inline constexpr uint64_t kLayoutKeyBase = 9999;
// A key held this long (ms) is released by fix_key_down_timeout.
inline constexpr uint64_t kKeyDownTimeoutMs = 360000;

struct HeldKeys {
  std::mutex mu;
  std::map<KeysDown, MonotonicTime> keys;  // key → when it was pressed
};
HeldKeys& keys_down();

struct RavikInstance {
  RavikInstance() : ravik(ravik::macos::Ravik::create()) {}
  std::mutex mu;
  ravik::macos::Ravik ravik;
};
// The process's keyboard injector, created on first use.
RavikInstance& ravik_instance();

// Control key codes 1..75 → keys.
const std::map<uint32_t, Key>& control_key_map();

// The monotonic clock of press times.
MonotonicTime monotonic_now();

// What the input service takes from the process; tests replace it through
// input_service_env().
struct InputServiceEnv {
  std::function<MonotonicTime()> now;  // the clock of press times; unset: steady_clock
};
sys::Replaceable<InputServiceEnv>& input_service_env();

// Down: records the key as pressed now (replacing an earlier press). Up: forgets it.
void record_key_state(const KeysDown& key, bool down);

// The key as log records show it: "Alt", "Layout('a')", "Raw(65)".
std::string key_text(const Key& key);

// Forgets and queues a release on the main queue for every held key: all of
// them when `at_exit`, else those held kKeyDownTimeoutMs or longer.
void fix_key_down_timeout(bool at_exit);

// The release work item of one key: posts its key-up (the held set is not touched).
void release_key(const KeysDown& key);

// The generic event simulator, used for raw keys. It posts through a virtual
// input device, which this platform never has: raw key events go nowhere.
struct RawKeyEvent {
  uint32_t code = 0;
  bool down = false;
  friend bool operator==(const RawKeyEvent&, const RawKeyEvent&) = default;
};
class VirtualInput {
 public:
  virtual ~VirtualInput() = default;
  virtual void post(const RawKeyEvent& event) = 0;
};
struct EventSimulator {
  std::mutex mu;
  VirtualInput* virtual_input = nullptr;  // null: no virtual input
};
EventSimulator& event_simulator();
void simulate_raw_key(const RawKeyEvent& event);

// Set by the first fix_key_down_timeout_at_exit.
std::atomic<bool>& exit_release_done();

// Once per process: releases every held key and returns when the releases have
// run (within about a second when called off the main thread and the main queue
// is not served), since the process may exit right after.
void fix_key_down_timeout_at_exit();

}  // namespace libquendrix::server::input_service
