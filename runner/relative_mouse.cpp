/*
 * Turns fractional mouse movement into whole-point messages while the cursor is detached from the
 * mouse. Enabling dissociates the two and registers a local monitor; its handler adds each event's
 * deltas to the shared state, sends the whole part over the channel and keeps the fraction for
 * later events. Disabling undoes these steps and retries a failed re-association once from the
 * main queue. The shared enabled flag ties them together: it decides whether events count, whether
 * enabling merely swaps the channel and whether disabling has work to do.
 */
#include "runner/relative_mouse.h"

#include <chrono>
#include <cmath>

#include "libs/sys/sim/main_queue.h"
#include "libs/sys/system_log.h"

namespace runner {

namespace {
std::shared_ptr<RelativeMouseState>& shared_slot() {
  static std::shared_ptr<RelativeMouseState> s;
  return s;
}

// Sums beyond this cannot be turned into whole points exactly.
constexpr double kLargestWhole = 9007199254740992.0;  // 2^53
}  // namespace

std::shared_ptr<RelativeMouseState> RelativeMouseState::shared() {
  auto& s = shared_slot();
  if (!s) s = std::make_shared<RelativeMouseState>();
  return s;
}

void RelativeMouseState::reset_shared() { shared_slot() = std::make_shared<RelativeMouseState>(); }

std::optional<sys::ws::MouseEvent> handle_relative_mouse_event(const std::weak_ptr<RelativeMouseState>& weak,
                                                               const sys::ws::MouseEvent& event) {
  auto state = weak.lock();
  if (!state || !state->enabled) return event;
  if (event.delta_x == 0 && event.delta_y == 0) return event;
  // Not-finite deltas carry no movement that can be reported: dropped.
  if (!std::isfinite(event.delta_x) || !std::isfinite(event.delta_y)) return event;
  state->accumulatedDeltaX += event.delta_x;
  state->accumulatedDeltaY += event.delta_y;
  // Sums beyond the exact integer range are dropped rather than converted.
  if (std::fabs(state->accumulatedDeltaX) >= kLargestWhole || std::fabs(state->accumulatedDeltaY) >= kLargestWhole) {
    // Both sums restart, even if a single axis is over the limit.
    state->accumulatedDeltaX = 0;
    state->accumulatedDeltaY = 0;
    return event;
  }
  const double whole_x = std::trunc(state->accumulatedDeltaX);
  const double whole_y = std::trunc(state->accumulatedDeltaY);
  if (whole_x == 0 && whole_y == 0) return event;
  // Subtracting the whole part carries the fraction on: three moves of 0.4 reach 1.2, send 1 and
  // leave 0.2; a move of -1.5 sends -1 and leaves -0.5.
  state->accumulatedDeltaX -= whole_x;
  state->accumulatedDeltaY -= whole_y;
  if (state->deltaChannel)
    state->deltaChannel->invoke_method(
        "onMouseDelta",
        sys::ui::Value::Map{{"dx", static_cast<int64_t>(whole_x)}, {"dy", static_cast<int64_t>(whole_y)}});
  return event;
}

bool enableNativeRelativeMouseMode(std::shared_ptr<sys::ui::MethodChannel> channel) {
  auto state = RelativeMouseState::shared();
  if (state->enabled) {
    state->deltaChannel = std::move(channel);
    return true;
  }
  // Comes before any change to the state, so a failure here leaves channel and sums as they were.
  if (const int err = sys::ws::associate_mouse_and_cursor_position(false); err != 0) {
    sys::system_log("[Quendrix] Failed to dissociate mouse from cursor position: %d", err);
    return false;
  }
  state->deltaChannel = std::move(channel);
  state->accumulatedDeltaX = 0;
  state->accumulatedDeltaY = 0;
  // A strong pointer captured here would let the monitor keep a replaced state alive and counting.
  std::weak_ptr<RelativeMouseState> weak = state;
  const uint64_t monitor = sys::ws::add_local_monitor(
      kRelativeMouseEventMask, [weak](const sys::ws::MouseEvent& e) { return handle_relative_mouse_event(weak, e); });
  if (monitor != 0) {
    state->eventMonitor = monitor;
    state->enabled = true;
    return true;
  }
  state->eventMonitor.reset();
  sys::system_log("[Quendrix] Failed to create event monitor for relative mouse mode");
  (void)sys::ws::associate_mouse_and_cursor_position(true);
  state->deltaChannel.reset();
  return false;
}

void disableNativeRelativeMouseMode() {
  auto state = RelativeMouseState::shared();
  if (!state->enabled) return;
  // Cleared first, so an event reaching the handler from here on passes through without touching
  // the sums.
  state->enabled = false;
  if (state->eventMonitor) {
    sys::ws::remove_monitor(*state->eventMonitor);
    state->eventMonitor.reset();
  }
  state->deltaChannel.reset();
  state->accumulatedDeltaX = 0;
  state->accumulatedDeltaY = 0;
  const int err = sys::ws::associate_mouse_and_cursor_position(true);
  if (err == 0) return;
  sys::system_log("[Quendrix] Failed to re-associate mouse with cursor position: %d, scheduling retry...", err);
  // The callback captures no state, so it does not depend on the state object that was current
  // when it was queued.
  sys::MainQueue::instance().after(std::chrono::milliseconds(50), [] {
    if (const int again = sys::ws::associate_mouse_and_cursor_position(true); again != 0)
      sys::system_log("[Quendrix] Retry failed to re-associate mouse: %d. Cursor may remain locked.", again);
  });
}

}  // namespace runner
