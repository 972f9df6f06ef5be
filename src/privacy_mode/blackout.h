// The native side of privacy mode: every online display is blacked out through
// its gamma table and an event tap swallows input from the hardware, while
// synthesised input (tagged 100 in field 42) passes. Display changes while it is
// on are handled by a reconfiguration callback and a short monitor that
// re-blackens displays whose gamma the system restored. Messages go to the
// system log.
//
// Threads and locks: every change of state is made under one state lock, and
// nobody waits for the main queue while holding it. Turning on needs the main
// thread (the tap is created there), so it runs there, and a caller on another
// thread waits for it holding no lock. Turning off runs on the caller's thread
// and waits for nothing: the tap is dropped from the state at once (from then
// on it lets everything through) and taken down by the main queue.
#pragma once

#include <cstdint>
#include <mutex>

#include "libs/sys/sim/display.h"
#include "libs/sys/sim/input_events.h"

// On: true when privacy mode is on afterwards, every online display dark and
// the tap installed; false when turning on failed, with everything undone. Off:
// true when it was off already or every saved table was restored. Turning on
// from a thread other than the main one waits until the main thread runs it.
extern "C" bool MacSetPrivacyMode(bool on);

namespace libquendrix::privacy_mode::native {

// The event mask of the tap: mouse buttons, moves and drags, key down and up,
// the scroll wheel.
inline constexpr uint64_t kTapEventMask = 0x0E400CFE;
// Field 42 value of the system's own synthesised input.
inline constexpr int64_t kSynthesizedTag = 100;

void DisplayReconfigurationCallback(sys::display::DisplayId display, uint32_t flags, void* user_info);
sys::input::Event* PrivacyEventTapCallback(void* proxy, uint32_t type, sys::input::Event* event, void* user_info);
bool ApplyBlackoutToDisplay(sys::display::DisplayId display);

// Sessions: each successful turn-on starts a new one. The owner of privacy
// mode remembers its session, so it learns when the deferred shutdown has ended
// privacy mode behind its back.
uint64_t current_session();  // 0 while privacy mode is off
bool ended_by_shutdown(uint64_t session);

// The state lock, for checking which paths run without it (tests).
std::mutex& state_mutex();
// Whether a deferred shutdown is pending, and whether the display monitor is
// scheduled (tests).
bool shutdown_requested();
bool monitor_scheduled();

}  // namespace libquendrix::privacy_mode::native
