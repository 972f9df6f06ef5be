/*
 * Simulates input events passing an event tap on their way to a list of delivered events. Hardware
 * events and posted ones both go through dispatch(), which offers each to the newest tap and
 * records what the callback lets through. A tap sees events only once its run-loop source has been
 * added and tap_enable has switched it on. The simulator's mutex guards the tap list, failure
 * switches, source flags and delivered events, and it is released while callbacks run.
 */
#include "libs/sys/sim/input_events.h"

#include <atomic>

#include "libs/sys/sim/sim_call_log.h"

namespace sys::input {

struct EventSource {
  std::atomic<int> refs{1};
  int64_t state_id = 0;
};

struct Tap {
  uint64_t mask = 0;
  TapCallback callback = nullptr;
  void* user_info = nullptr;
  // Atomic because tap_enable and disable_tap write it without holding the simulator's lock.
  std::atomic<bool> enabled{false};
};

struct RunLoopSource {
  Tap* tap = nullptr;
};

Simulator& Simulator::instance() {
  static Simulator s;
  return s;
}

// Clears the tap list too, so Tap pointers handed out earlier must not be used afterwards.
void Simulator::reset() {
  std::lock_guard lock(mu_);
  fail_tap_ = fail_source_ = fail_event_ = false;
  source_flags_ = 0;
  taps_.clear();
  tap_on_run_loop_ = false;
  delivered_.clear();
}

void Simulator::fail_tap_creation(bool fail) {
  std::lock_guard lock(mu_);
  fail_tap_ = fail;
}
void Simulator::fail_event_source_creation(bool fail) {
  std::lock_guard lock(mu_);
  fail_source_ = fail;
}
void Simulator::fail_keyboard_event_creation(bool fail) {
  std::lock_guard lock(mu_);
  fail_event_ = fail;
}
void Simulator::set_source_flags(uint64_t flags) {
  std::lock_guard lock(mu_);
  source_flags_ = flags;
}

// Reads taps_ without locking, so the caller must hold mu_; locking here would deadlock, as
// std::mutex is not recursive.
std::shared_ptr<Tap> Simulator::active_tap() const { return taps_.empty() ? nullptr : taps_.back(); }

bool Simulator::dispatch(Event event) {
  std::shared_ptr<Tap> tap;
  {
    std::lock_guard lock(mu_);
    auto t = active_tap();
    // The bound of 64 is tested first because shifting a 64-bit mask by 64 or more is undefined.
    // For a key-down event, type 10, a mask of 0x400 shifted right by 10 leaves 1, so the tap gets
    // the event.
    if (t && tap_on_run_loop_ && t->enabled && event.type < 64 && (t->mask >> event.type & 1)) tap = t;
  }
  // The callback runs without the simulator's lock, as a tap's callback runs
  // outside the window server.
  if (tap) {
    Event* passed = tap->callback(nullptr, event.type, &event, tap->user_info);
    if (!passed) return false;
    // The callback may return a different event, whose contents are then delivered instead.
    event = *passed;
  }
  std::lock_guard lock(mu_);
  delivered_.push_back(event);
  return true;
}

bool Simulator::hardware_event(uint32_t type, uint16_t keycode) {
  Event e;
  e.type = type;
  e.keycode = keycode;
  e.source_state_id = kHIDSystemState;
  return dispatch(e);
}

void Simulator::disable_tap(uint32_t reason) {
  std::shared_ptr<Tap> tap;
  {
    std::lock_guard lock(mu_);
    tap = active_tap();
  }
  if (!tap) return;
  // Cleared before the callback runs, so a callback that answers with tap_enable leaves the tap
  // enabled.
  tap->enabled = false;
  Event e;
  e.type = reason;
  // The notice goes to the callback whatever the mask or run-loop state; its result is ignored and
  // nothing is delivered.
  tap->callback(nullptr, reason, &e, tap->user_info);
}

std::vector<Event> Simulator::delivered() const {
  std::lock_guard lock(mu_);
  return delivered_;
}
void Simulator::clear_delivered() {
  std::lock_guard lock(mu_);
  delivered_.clear();
}
bool Simulator::tap_installed() const {
  std::lock_guard lock(mu_);
  return active_tap() && tap_on_run_loop_;
}
bool Simulator::tap_enabled() const {
  std::lock_guard lock(mu_);
  auto t = active_tap();
  return t && t->enabled;
}
uint64_t Simulator::tap_mask() const {
  std::lock_guard lock(mu_);
  auto t = active_tap();
  return t ? t->mask : 0;
}

EventSource* event_source_create(int64_t state_id) {
  auto& s = Simulator::instance();
  {
    std::lock_guard lock(s.mu_);
    if (s.fail_source_) return nullptr;
  }
  auto* src = new EventSource;
  src->state_id = state_id;
  return src;
}

void event_source_retain(EventSource* source) {
  if (source) source->refs.fetch_add(1);
}

void event_source_release(EventSource* source) {
  // fetch_sub returns the count before the subtraction, so 1 means the last reference is going.
  if (source && source->refs.fetch_sub(1) == 1) delete source;
}

Event* keyboard_event_create(EventSource* source, uint16_t keycode, bool key_down) {
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  if (s.fail_event_) return nullptr;
  auto* e = new Event;
  e->type = key_down ? kKeyDown : kKeyUp;
  e->keycode = keycode;
  e->flags = s.source_flags_;
  // The state id is copied, so the event does not need the source afterwards.
  e->source_state_id = source ? source->state_id : kCombinedSessionState;
  return e;
}

void event_set_flags(Event* event, uint64_t flags) { event->flags = flags; }

int64_t event_get_integer_field(const Event* event, uint32_t field) {
  if (field == kFieldSourceUserData) return event->source_user_data;
  if (field == kFieldSourceStateID) return event->source_state_id;
  return 0;
}

void event_set_integer_field(Event* event, uint32_t field, int64_t value) {
  if (field == kFieldSourceUserData) event->source_user_data = value;
  if (field == kFieldSourceStateID) event->source_state_id = value;
}

// dispatch() works on a copy, so the caller still owns the event and must release it.
void event_post(Event* event) { (void)Simulator::instance().dispatch(*event); }

void event_release(Event* event) { delete event; }

Tap* tap_create(uint64_t event_mask, TapCallback callback, void* user_info) {
  sim::record_call("tap_create");
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  if (s.fail_tap_) return nullptr;
  auto tap = std::make_shared<Tap>();
  tap->mask = event_mask;
  tap->callback = callback;
  tap->user_info = user_info;
  s.taps_.push_back(tap);
  // One flag serves the newest tap, so it is cleared until this tap's own source is added.
  s.tap_on_run_loop_ = false;
  return tap.get();
}

void tap_enable(Tap* tap, bool enable) {
  sim::record_call(enable ? "tap_enable" : "tap_disable");
  if (tap) tap->enabled = enable;
}

RunLoopSource* tap_create_run_loop_source(Tap* tap) { return new RunLoopSource{tap}; }

void main_run_loop_add_source(RunLoopSource* source) {
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  if (source && source->tap == s.active_tap().get()) s.tap_on_run_loop_ = true;
}

void main_run_loop_remove_source(RunLoopSource* source) {
  sim::record_call("run_loop_remove_source");
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  if (source && source->tap == s.active_tap().get()) s.tap_on_run_loop_ = false;
}

void tap_release(Tap* tap) {
  sim::record_call("tap_release");
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  if (s.active_tap().get() == tap) s.tap_on_run_loop_ = false;
  std::erase_if(s.taps_, [&](const auto& t) { return t.get() == tap; });
}

void run_loop_source_release(RunLoopSource* source) { delete source; }

}  // namespace sys::input
