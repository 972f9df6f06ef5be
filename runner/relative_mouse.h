// The relative mouse mode: mouse and cursor are dissociated, and the
// application's own mouse-move and drag events are reported as accumulated
// whole-point deltas with "onMouseDelta" on a method channel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "libs/sys/sim/ui_toolkit.h"
#include "libs/sys/sim/window_system.h"

namespace runner {

// Mouse moved, left, right and other mouse dragged.
inline constexpr uint64_t kRelativeMouseEventMask = 0x80000E0;
static_assert(kRelativeMouseEventMask ==
              (sys::ws::event_mask_of(sys::ws::kMouseMoved) | sys::ws::event_mask_of(sys::ws::kLeftMouseDragged) |
               sys::ws::event_mask_of(sys::ws::kRightMouseDragged) |
               sys::ws::event_mask_of(sys::ws::kOtherMouseDragged)));

// The mode's state; one shared instance. Main thread only.
class RelativeMouseState {
 public:
  // Created on first use and kept.
  static std::shared_ptr<RelativeMouseState> shared();
  // Replaces the shared instance by a fresh one, as in a new process (tests).
  static void reset_shared();

  bool enabled = false;
  std::optional<uint64_t> eventMonitor;
  std::shared_ptr<sys::ui::MethodChannel> deltaChannel;
  double accumulatedDeltaX = 0;
  double accumulatedDeltaY = 0;
};

// Enables the mode with `channel` as the delta channel; true on success.
bool enableNativeRelativeMouseMode(std::shared_ptr<sys::ui::MethodChannel> channel);
void disableNativeRelativeMouseMode();

// What the monitor does with one event; the event is always passed on.
std::optional<sys::ws::MouseEvent> handle_relative_mouse_event(const std::weak_ptr<RelativeMouseState>& state,
                                                               const sys::ws::MouseEvent& event);

}  // namespace runner
