#include "src/privacy_mode/blackout.h"

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "libs/sys/sim/main_queue.h"
#include "libs/sys/system_log.h"

namespace libquendrix::privacy_mode::native {

namespace {

using sys::display::DisplayId;
using sys::input::Event;
using Lock = std::unique_lock<std::mutex>;

// Guards everything below; the tap callback reads gEventTap without it. Whoever
// holds it never waits for the main queue: turning on runs on the main thread
// itself, and turning off leaves the tap's removal to the main queue.
std::mutex gPrivacyStateMutex;
bool gPrivacyModeActive = false;
std::map<std::string, std::vector<float>> gSavedGammaByUUID;  // red, green, blue one after another
std::atomic<sys::input::Tap*> gEventTap{nullptr};
sys::input::RunLoopSource* gEventTapRunLoopSource = nullptr;
bool gShutdownRequested = false;
uint64_t gMonitorStartMs = 0;
bool gMonitorScheduled = false;
uint64_t gSession = 0;               // number of the current (or last) session
uint64_t gLastShutdownSession = 0;   // the last session the deferred shutdown ended

constexpr float kDarkLimit = 0.01f;
constexpr auto kMonitorTick = std::chrono::milliseconds(200);
constexpr uint64_t kMonitorPeriodMs = 5000;

sys::MainQueue& main_queue() { return sys::MainQueue::instance(); }

std::vector<DisplayId> OnlineDisplays() {
  uint32_t count = 0;
  if (sys::display::get_online_display_list(0, nullptr, &count) != 0 || count == 0) return {};
  std::vector<DisplayId> ids(count);
  if (sys::display::get_online_display_list(count, ids.data(), &count) != 0) return {};
  ids.resize(count);
  return ids;
}

std::string GetDisplayUUIDString(DisplayId display) {
  auto text = sys::display::uuid_string(display);
  if (!text) return {};
  // The platform converts into a 128-byte buffer; the text ends at its first zero byte.
  std::string out = text->size() < 128 ? *text : std::string();
  return out.substr(0, out.find('\0'));
}

struct GammaRead {
  std::vector<float> red, green, blue;
  uint32_t samples = 0;
  int error = 0;
};

GammaRead ReadGamma(DisplayId display, uint32_t capacity) {
  GammaRead r;
  r.red.assign(capacity, 0.0f);
  r.green.assign(capacity, 0.0f);
  r.blue.assign(capacity, 0.0f);
  r.error = sys::display::get_transfer_by_table(display, capacity, r.red.data(), r.green.data(), r.blue.data(),
                                                &r.samples);
  return r;
}

int SetZeroGamma(DisplayId display, uint32_t capacity) {
  const std::vector<float> zero(capacity, 0.0f);
  return sys::display::set_transfer_by_table(display, capacity, zero.data(), zero.data(), zero.data());
}

// Saves the display's current table under its UUID; false (after logging) when
// it has no table or the table cannot be read. The reconfiguration callback
// (`added`) has its own texts. State lock held.
bool SaveGamma(DisplayId display, const std::string& uuid, bool added) {
  const uint32_t capacity = sys::display::gamma_table_capacity(display);
  if (capacity == 0) {
    if (added)
      sys::system_log(
          "DisplayReconfigurationCallback: Display %u (UUID: %s) has zero gamma table capacity, exiting privacy mode",
          display, uuid.c_str());
    else
      sys::system_log("MacSetPrivacyMode: Display %u (UUID: %s) has zero gamma table capacity, not supported",
                      display, uuid.c_str());
    return false;
  }
  GammaRead r = ReadGamma(display, capacity);
  if (r.error != 0) {
    if (added)
      sys::system_log(
          "DisplayReconfigurationCallback: Failed to get gamma table for display %u (UUID: %s), exiting privacy mode",
          display, uuid.c_str());
    else
      sys::system_log("MacSetPrivacyMode: Failed to get gamma table for display %u (UUID: %s)", display,
                      uuid.c_str());
    return false;
  }
  const uint32_t n = std::min(r.samples, capacity);
  std::vector<float> table;
  table.reserve(static_cast<size_t>(n) * 3);
  table.insert(table.end(), r.red.begin(), r.red.begin() + n);
  table.insert(table.end(), r.green.begin(), r.green.begin() + n);
  table.insert(table.end(), r.blue.begin(), r.blue.begin() + n);
  gSavedGammaByUUID.emplace(uuid, std::move(table));
  return true;
}

// State lock held; the map is not changed.
bool RestoreAllDisplayGamma() {
  bool result = true;
  for (const auto& [uuid, table] : gSavedGammaByUUID) {
    DisplayId found = 0;
    for (DisplayId d : OnlineDisplays()) {
      if (GetDisplayUUIDString(d) == uuid) {
        found = d;
        break;
      }
    }
    if (found == 0) {
      sys::system_log("Display with UUID %s no longer online, skipping gamma restore", uuid.c_str());
      continue;
    }
    const uint32_t n = static_cast<uint32_t>(table.size() / 3);
    if (n == 0) continue;
    const int err = sys::display::set_transfer_by_table(found, n, table.data(), table.data() + n, table.data() + 2 * n);
    if (err != 0) {
      sys::system_log("Failed to restore gamma for display (ID: %u, UUID: %s, error: %d)", found, uuid.c_str(), err);
      result = false;
    }
  }
  return result;
}

// Main thread.
bool CreatePrivacyEventTap() {
  if (gEventTap.load()) return true;
  sys::input::Tap* tap = sys::input::tap_create(kTapEventMask, &PrivacyEventTapCallback, nullptr);
  if (!tap) {
    sys::system_log("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.");
    return false;
  }
  gEventTapRunLoopSource = sys::input::tap_create_run_loop_source(tap);
  sys::input::main_run_loop_add_source(gEventTapRunLoopSource);
  gEventTap.store(tap);
  sys::input::tap_enable(tap, true);
  return true;
}

// The tap leaves the state at once, so hardware input passes from now on and a
// turn-on creates a fresh tap. The tap itself is taken down on the main thread:
// here when this is the main thread, else by the main queue, which is not
// waited for. State lock held.
void RemovePrivacyEventTap() {
  sys::input::Tap* tap = gEventTap.exchange(nullptr);
  sys::input::RunLoopSource* source = std::exchange(gEventTapRunLoopSource, nullptr);
  if (!tap) return;
  auto take_down = [tap, source] {
    sys::input::tap_enable(tap, false);
    sys::input::main_run_loop_remove_source(source);
    sys::input::run_loop_source_release(source);
    sys::input::tap_release(tap);
  };
  if (main_queue().is_main_thread())
    take_down();
  else
    main_queue().async(take_down);
}

// After a failed turn-on (privacy mode is not on). Main thread, state lock held.
void CleanupAfterFailedTurnOn(bool log_fallback) {
  sys::display::remove_reconfiguration_callback(&DisplayReconfigurationCallback, nullptr);
  RemovePrivacyEventTap();
  if (!RestoreAllDisplayGamma()) {
    if (log_fallback)
      sys::system_log("Some displays failed to restore gamma during cleanup, using CGDisplayRestoreColorSyncSettings "
                      "as fallback");
    sys::display::restore_colorsync_settings();
  }
  gSavedGammaByUUID.clear();
}

// Turning off and the deferred shutdown. State lock held; returns the restore result.
bool Teardown() {
  sys::display::remove_reconfiguration_callback(&DisplayReconfigurationCallback, nullptr);
  RemovePrivacyEventTap();
  const bool restored = RestoreAllDisplayGamma();
  sys::display::restore_colorsync_settings();
  gSavedGammaByUUID.clear();
  gPrivacyModeActive = false;
  gShutdownRequested = false;
  gMonitorStartMs = 0;
  gMonitorScheduled = false;
  return restored;
}

// Main queue.
void ExecuteDeferredPrivacyShutdown() {
  Lock lock(gPrivacyStateMutex);
  if (gShutdownRequested && gPrivacyModeActive) {
    sys::system_log("Executing deferred privacy mode shutdown");
    gLastShutdownSession = gSession;
    (void)Teardown();
  }
  gShutdownRequested = false;
}

// State lock held.
void RequestPrivacyModeShutdown(const char* reason) {
  if (gShutdownRequested) return;
  gShutdownRequested = true;
  sys::system_log("Privacy mode shutdown requested: %s", reason);
  main_queue().async(&ExecuteDeferredPrivacyShutdown);
}

void BlackoutMonitorTick();

// State lock held.
void StartBlackoutMonitor(const char* reason) {
  gMonitorStartMs = main_queue().now_ms();
  sys::system_log("Starting blackout monitor: %s", reason);
  if (!gMonitorScheduled) {
    gMonitorScheduled = true;
    main_queue().after(kMonitorTick, &BlackoutMonitorTick);
  }
}

bool GammaRestoredBySystem(DisplayId display) {
  const uint32_t capacity = sys::display::gamma_table_capacity(display);
  if (capacity == 0) return false;
  GammaRead r = ReadGamma(display, capacity);
  if (r.error != 0 || r.samples == 0) return false;
  const uint32_t n = std::min(r.samples, capacity);
  for (const auto* channel : {&r.red, &r.green, &r.blue})
    for (uint32_t i = 0; i < n; ++i)
      if ((*channel)[i] > kDarkLimit) return true;
  return false;
}

// Main queue.
void BlackoutMonitorTick() {
  Lock lock(gPrivacyStateMutex);
  if (!gPrivacyModeActive) {
    gMonitorScheduled = false;
    return;
  }
  const uint64_t now = main_queue().now_ms();
  for (DisplayId d : OnlineDisplays()) {
    if (!GammaRestoredBySystem(d)) continue;
    sys::system_log("Gamma was restored by system, reapplying blackout");
    for (DisplayId each : OnlineDisplays()) (void)ApplyBlackoutToDisplay(each);
    break;
  }
  if (now < gMonitorStartMs + kMonitorPeriodMs) {
    main_queue().after(kMonitorTick, &BlackoutMonitorTick);
  } else {
    sys::system_log("Blackout monitoring period ended");
    gMonitorScheduled = false;
  }
}

// On, and nothing pending that would end it.
bool SteadilyOn() { return gPrivacyModeActive && !gShutdownRequested; }

// Main thread: the tap is created here, so the state lock is held throughout
// without waiting for anything.
bool TurnOn() {
  Lock lock(gPrivacyStateMutex);
  if (SteadilyOn()) return true;
  if (gPrivacyModeActive) {
    // A shutdown is pending, so privacy mode is about to end: it is done now
    // (which cancels the queued one) and privacy mode is turned on afresh.
    gLastShutdownSession = gSession;
    (void)Teardown();
  }
  if (!CreatePrivacyEventTap()) return false;
  sys::display::register_reconfiguration_callback(&DisplayReconfigurationCallback, nullptr);

  const std::vector<DisplayId> displays = OnlineDisplays();
  // Every online display counts: privacy mode is on only when all are dark.
  uint32_t attempted = 0, succeeded = 0;
  for (DisplayId d : displays) {
    const std::string uuid = GetDisplayUUIDString(d);
    if (uuid.empty()) {
      sys::system_log("MacSetPrivacyMode: Failed to get UUID for display %u, privacy mode requires all displays", d);
      CleanupAfterFailedTurnOn(false);
      return false;
    }
    ++attempted;
    if (!gSavedGammaByUUID.count(uuid) && !SaveGamma(d, uuid, false)) continue;
    const uint32_t capacity = sys::display::gamma_table_capacity(d);
    if (capacity == 0) {
      sys::system_log("MacSetPrivacyMode: Display %u (UUID: %s) has zero gamma table capacity for blackout", d,
                      uuid.c_str());
      continue;
    }
    const int err = SetZeroGamma(d, capacity);
    if (err == 0) {
      ++succeeded;
    } else {
      sys::system_log("MacSetPrivacyMode: Failed to blackout display (ID: %u, UUID: %s, error: %d)", d, uuid.c_str(),
                      err);
    }
  }
  if (succeeded < attempted) {
    sys::system_log("MacSetPrivacyMode: Failed to blackout all displays (%u/%u succeeded)", succeeded, attempted);
    CleanupAfterFailedTurnOn(true);
    return false;
  }
  gPrivacyModeActive = true;
  ++gSession;
  return true;
}

// Any thread; waits for nothing.
bool TurnOff() {
  Lock lock(gPrivacyStateMutex);
  if (!gPrivacyModeActive) return true;
  return Teardown();
}

}  // namespace

bool ApplyBlackoutToDisplay(DisplayId display) {
  const uint32_t capacity = sys::display::gamma_table_capacity(display);
  if (capacity == 0) {
    sys::system_log("ApplyBlackoutToDisplay: Display %u has zero gamma table capacity, blackout not supported", display);
    return false;
  }
  const int err = SetZeroGamma(display, capacity);
  if (err != 0) {
    sys::system_log("ApplyBlackoutToDisplay: Failed to set gamma for display %u (error %d)", display, err);
    return false;
  }
  return true;
}

void DisplayReconfigurationCallback(DisplayId display, uint32_t flags, void* /*user_info*/) {
  if (flags & sys::display::kBeginConfigurationFlag) return;
  Lock lock(gPrivacyStateMutex);
  if (!gPrivacyModeActive) return;
  if (flags & sys::display::kAddFlag) {
    sys::system_log("Display %u added during privacy mode, applying blackout", display);
    const std::string uuid = GetDisplayUUIDString(display);
    if (uuid.empty()) {
      sys::system_log("Failed to get UUID for newly added display %u, exiting privacy mode", display);
      RequestPrivacyModeShutdown("Failed to get UUID for newly added display");
      return;
    }
    if (!gSavedGammaByUUID.count(uuid)) {
      const bool has_table = sys::display::gamma_table_capacity(display) != 0;
      if (!SaveGamma(display, uuid, true)) {
        RequestPrivacyModeShutdown(has_table ? "Failed to get gamma table for newly added display"
                                             : "Newly added display has zero gamma table capacity");
        return;
      }
    }
    if (ApplyBlackoutToDisplay(display)) {
      StartBlackoutMonitor("after new display added");
    } else {
      sys::system_log("DisplayReconfigurationCallback: Failed to blackout display %u (UUID: %s), exiting privacy mode",
                      display, uuid.c_str());
      RequestPrivacyModeShutdown("Failed to blackout newly added display");
    }
  } else if (flags & sys::display::kRemoveFlag) {
    sys::system_log("Display %u removed during privacy mode", display);
    StartBlackoutMonitor("after display removal");
  } else if (flags & sys::display::kSetModeFlag) {
    sys::system_log("Display %u mode changed during privacy mode, reapplying blackout", display);
    StartBlackoutMonitor("after display mode change");
  }
}

Event* PrivacyEventTapCallback(void* /*proxy*/, uint32_t type, Event* event, void* /*user_info*/) {
  if (type == sys::input::kTapDisabledByTimeout) {
    sys::system_log("EventTap was disabled by timeout, re-enabling");
    if (auto* tap = gEventTap.load()) sys::input::tap_enable(tap, true);
    return event;
  }
  if (type == sys::input::kTapDisabledByUserInput) {
    sys::system_log("EventTap was disabled by user input, re-enabling");
    if (auto* tap = gEventTap.load()) sys::input::tap_enable(tap, true);
    return event;
  }
  // A tap whose removal is still queued on the main queue blocks nothing.
  if (!gEventTap.load(std::memory_order_relaxed)) return event;
  if (sys::input::event_get_integer_field(event, sys::input::kFieldSourceUserData) == kSynthesizedTag) return event;
  if (sys::input::event_get_integer_field(event, sys::input::kFieldSourceStateID) == sys::input::kHIDSystemState)
    return nullptr;
  return event;
}

uint64_t current_session() {
  std::lock_guard lock(gPrivacyStateMutex);
  return gPrivacyModeActive ? gSession : 0;
}

bool ended_by_shutdown(uint64_t session) {
  std::lock_guard lock(gPrivacyStateMutex);
  return session != 0 && session == gLastShutdownSession;
}

std::mutex& state_mutex() { return gPrivacyStateMutex; }
bool shutdown_requested() {
  std::lock_guard lock(gPrivacyStateMutex);
  return gShutdownRequested;
}
bool monitor_scheduled() {
  std::lock_guard lock(gPrivacyStateMutex);
  return gMonitorScheduled;
}

}  // namespace libquendrix::privacy_mode::native

extern "C" bool MacSetPrivacyMode(bool on) {
  using namespace libquendrix::privacy_mode::native;
  if (!on) return TurnOff();
  auto& queue = sys::MainQueue::instance();
  if (queue.is_main_thread()) return TurnOn();
  {
    std::lock_guard lock(gPrivacyStateMutex);
    if (SteadilyOn()) return true;
  }
  // Waited for holding no lock.
  bool result = false;
  queue.sync([&result] { result = TurnOn(); });
  return result;
}
