// Keyboard and mouse events: event sources, keyboard event creation, posting at
// the HID level, and event taps that filter input on its way to applications.
//
// Linux gives a daemon no such layer, so this is a simulation that behaves like
// the platform's: an installed, enabled tap sees every event whose type is in
// its mask and may swallow it; what passes is delivered, and tests read the
// delivered events. Events from the hardware carry field 45 = 1 (the HID system
// state). A tap's callback runs on the thread that produced the event.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace sys::input {

// Event types.
inline constexpr uint32_t kLeftMouseDown = 1, kLeftMouseUp = 2, kRightMouseDown = 3, kRightMouseUp = 4,
                          kMouseMoved = 5, kLeftMouseDragged = 6, kRightMouseDragged = 7, kKeyDown = 10,
                          kKeyUp = 11, kFlagsChanged = 12, kScrollWheel = 22, kOtherMouseDown = 25,
                          kOtherMouseUp = 26, kOtherMouseDragged = 27;
inline constexpr uint32_t kTapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr uint32_t kTapDisabledByUserInput = 0xFFFFFFFF;

// Integer fields.
inline constexpr uint32_t kFieldSourceUserData = 42;
inline constexpr uint32_t kFieldSourceStateID = 45;
// Source states.
inline constexpr int64_t kCombinedSessionState = 0;
inline constexpr int64_t kHIDSystemState = 1;

struct Event {
  uint32_t type = 0;
  uint64_t flags = 0;
  uint16_t keycode = 0;
  int64_t source_user_data = 0;  // field 42
  int64_t source_state_id = 0;   // field 45
};

struct EventSource;
struct Tap;
struct RunLoopSource;

using TapCallback = Event* (*)(void* proxy, uint32_t type, Event* event, void* user_info);

// --- Platform calls ---

// Null when the source cannot be created.
EventSource* event_source_create(int64_t state_id);
void event_source_retain(EventSource* source);
void event_source_release(EventSource* source);
// A key event from `source`, carrying the source's current modifier flags; null
// when it cannot be created.
Event* keyboard_event_create(EventSource* source, uint16_t keycode, bool key_down);
void event_set_flags(Event* event, uint64_t flags);
int64_t event_get_integer_field(const Event* event, uint32_t field);
void event_set_integer_field(Event* event, uint32_t field, int64_t value);
// Posts at the HID event tap location: the event passes the taps, then is delivered.
void event_post(Event* event);
void event_release(Event* event);

// An active filter at the head of the HID location; null when creation fails.
Tap* tap_create(uint64_t event_mask, TapCallback callback, void* user_info);
void tap_enable(Tap* tap, bool enable);
RunLoopSource* tap_create_run_loop_source(Tap* tap);
// Adds the tap's source to (removes it from) the main run loop, common modes.
void main_run_loop_add_source(RunLoopSource* source);
void main_run_loop_remove_source(RunLoopSource* source);
void tap_release(Tap* tap);
void run_loop_source_release(RunLoopSource* source);

// --- The simulation ---

class Simulator {
 public:
  static Simulator& instance();

  // No tap, nothing delivered, nothing failing, source flags 0.
  void reset();
  void fail_tap_creation(bool fail);
  void fail_event_source_creation(bool fail);
  void fail_keyboard_event_creation(bool fail);
  // The modifier flags that new keyboard events carry.
  void set_source_flags(uint64_t flags);

  // An event from the hardware (field 45 = 1) passes the taps and is delivered
  // unless swallowed; true when it was delivered.
  bool hardware_event(uint32_t type, uint16_t keycode = 0);
  // The system disables the tap and tells its callback (timeout or user input).
  void disable_tap(uint32_t reason);

  std::vector<Event> delivered() const;
  void clear_delivered();
  // A tap exists with its source on the main run loop.
  bool tap_installed() const;
  bool tap_enabled() const;
  uint64_t tap_mask() const;

 private:
  friend EventSource* event_source_create(int64_t);
  friend Event* keyboard_event_create(EventSource*, uint16_t, bool);
  friend void event_post(Event*);
  friend Tap* tap_create(uint64_t, TapCallback, void*);
  friend void tap_enable(Tap*, bool);
  friend RunLoopSource* tap_create_run_loop_source(Tap*);
  friend void main_run_loop_add_source(RunLoopSource*);
  friend void main_run_loop_remove_source(RunLoopSource*);
  friend void tap_release(Tap*);

  // Runs the event past the tap; true when it was delivered.
  bool dispatch(Event event);

  mutable std::mutex mu_;
  bool fail_tap_ = false, fail_source_ = false, fail_event_ = false;
  uint64_t source_flags_ = 0;
  // Live taps; the newest is the one events pass. Shared, so that an event in
  // flight keeps its tap alive while another thread releases it.
  std::vector<std::shared_ptr<Tap>> taps_;
  bool tap_on_run_loop_ = false;
  std::shared_ptr<Tap> active_tap() const;
  std::vector<Event> delivered_;
};

}  // namespace sys::input
