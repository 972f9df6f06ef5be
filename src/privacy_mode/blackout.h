// The native side of privacy mode: every online display is blacked out through
// its gamma table and an event tap swallows input from the hardware, while
// synthesised input (tagged 100 in field 42) passes. Display changes while it is
// on are handled by a reconfiguration callback and a short monitor that
// re-blackens displays whose gamma the system restored. Messages go to the
// system log.
//
// Locks: MacSetPrivacyMode calls are serialised by an operation lock that no
// main-queue work takes; the state lock is never held while waiting for the main
// queue, so a caller on any thread cannot deadlock with the main thread.
#pragma once

#include <cstdint>
#include <mutex>

#include "libs/sys/display.h"
#include "libs/sys/input_events.h"

// On: true when privacy mode is on afterwards, every online display dark and
// the tap installed; false when turning on failed, with everything undone. Off:
// true when it was off already or every saved table was restored.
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

namespace testing {
// The state lock, for tests that check which paths run without it.
std::mutex& state_mutex();
bool shutdown_requested();
bool monitor_scheduled();
}  // namespace testing

}  // namespace libquendrix::privacy_mode::native
