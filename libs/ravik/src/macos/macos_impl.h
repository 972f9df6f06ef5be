// The macOS keyboard injector: maps keys to virtual key codes (through the
// current keyboard layout for characters) and posts key events from a
// combined-session event source.
//
// The injector has no lock of its own; callers serialise their use of it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "libs/pvk_common/base/key.h"
#include "libs/sys/sim/input_events.h"
#include "libs/sys/sim/keyboard_layout.h"

namespace ravik::macos {

using Key = pvk_common::Key;

// A key without a virtual key code.
inline constexpr uint16_t kNoKeycode = 0xFFFF;

// Key codes of the ANSI positions of the characters 39 (') .. 122 (z), indexed
// by character − 39; kNoKeycode where the range has no key of its own.
inline constexpr char32_t kFallbackFirst = 39;
inline constexpr char32_t kFallbackLast = 122;
extern const std::array<uint16_t, kFallbackLast - kFallbackFirst + 1> fallback_keycodes;

// The fallback table's code for `c`; kNoKeycode outside the table's range.
uint16_t fallback_keycode(char32_t c);

// Marks injected events in kFieldSourceUserData, so that taps can tell them apart.
inline constexpr int64_t kInjectedUserData = 100;

class Ravik {
 public:
  // Reads the double-click interval (a platform exception stops the process) and
  // creates the event source.
  static Ravik create();

  ~Ravik();
  Ravik(Ravik&& other) noexcept;
  Ravik& operator=(Ravik&& other) noexcept;
  Ravik(const Ravik&) = delete;
  Ravik& operator=(const Ravik&) = delete;

  // The virtual key code of `c` in the current layout, or from the fallback
  // table; kNoKeycode when neither has one.
  uint16_t char_to_keycode(char32_t c);
  // What each of the key codes 0..127 of `layout` produces without modifiers:
  // character → key code, a later code winning over an earlier one.
  static std::map<char32_t, uint16_t> create_keyboard_map(const std::string& id,
                                                          const sys::keyboard::Layout* layout);
  uint16_t key_to_keycode(const Key& key);
  // Stamps the event (flags, user data), posts and releases it.
  void post_event(sys::input::Event* event, uint16_t keycode);
  void key_up(const Key& key);

  // Null when the event source could not be created.
  sys::input::EventSource* event_source = nullptr;
  // Input source id → character → key code; built once per id, never refreshed.
  std::map<std::string, std::map<char32_t, uint16_t>> keyboard_maps;
  uint64_t flags = 0;
  bool ignore_flags = false;
  uint32_t double_click_interval_ms = 500;

 private:
  Ravik() = default;
};

// The virtual key code of a named key; kNoKeycode for keys macOS has no code for.
// Layout and Raw keys have no fixed code here (kNoKeycode).
uint16_t named_keycode(Key::Code code);

}  // namespace ravik::macos
