/*
 * Simulates displays and their colour tables in memory, behind free functions that return status
 * codes. One shared Simulator holds the displays and the registered callbacks, both guarded by
 * mu_. Each display has settings, which tests alter, and a shown table, which the set and restore
 * functions replace. A table is one flat vector: all red samples, then all green, then all blue.
 * The calls that read, set or restore tables, or change the callbacks, are logged before anything
 * is checked, so failed ones appear in the log too.
 */
#include "libs/sys/sim/display.h"

#include <algorithm>

#include "libs/sys/sim/sim_call_log.h"

namespace sys::display {

namespace {
constexpr int kIllegalArgument = 1001;  // the platform's "illegal argument" code

// Builds a linear table with three equal channels: n = 3 gives 0, 0.5, 1 three times over. A
// single sample is 1, which avoids dividing by zero.
std::vector<float> ramp(uint32_t n) {
  std::vector<float> t(static_cast<size_t>(n) * 3);
  for (uint32_t c = 0; c < 3; ++c)
    for (uint32_t i = 0; i < n; ++i) t[c * n + i] = n > 1 ? static_cast<float>(i) / static_cast<float>(n - 1) : 1.0f;
  return t;
}

std::string id_text(const char* what, DisplayId id) { return std::string(what) + " " + std::to_string(id); }
}  // namespace

Simulator& Simulator::instance() {
  static Simulator s;
  return s;
}

// Call with mu_ held, and use the pointer only under that lock: it points into displays_, and
// adding or removing a display can invalidate it. With duplicate ids the first one added is found.
Simulator::Entry* Simulator::find(DisplayId id) {
  for (auto& e : displays_)
    if (e.settings.id == id) return &e;
  return nullptr;
}

const Simulator::Entry* Simulator::find(DisplayId id) const {
  for (const auto& e : displays_)
    if (e.settings.id == id) return &e;
  return nullptr;
}

void Simulator::reset() {
  std::lock_guard lock(mu_);
  displays_.clear();
  callbacks_.clear();
}

void Simulator::add_display(SimDisplay display) {
  // An empty default is filled in from the sample count, so restoring always has a table to go
  // back to when samples is not 0.
  if (display.system_default.empty()) display.system_default = ramp(display.samples);
  std::lock_guard lock(mu_);
  // A new display starts out showing its default.
  Entry e{display, display.system_default};
  displays_.push_back(std::move(e));
}

void Simulator::remove_display(DisplayId id) {
  std::lock_guard lock(mu_);
  std::erase_if(displays_, [&](const Entry& e) { return e.settings.id == id; });
}

// `change` runs with mu_ held and sees the settings, not the shown table: a new system_default
// appears only after restore_colorsync_settings. An unknown id is ignored.
void Simulator::modify(DisplayId id, const std::function<void(SimDisplay&)>& change) {
  std::lock_guard lock(mu_);
  if (auto* e = find(id)) change(e->settings);
}

std::vector<float> Simulator::current(DisplayId id) const {
  std::lock_guard lock(mu_);
  const auto* e = find(id);
  return e ? e->shown : std::vector<float>{};
}

void Simulator::set_current(DisplayId id, std::vector<float> table) {
  std::lock_guard lock(mu_);
  if (auto* e = find(id)) e->shown = std::move(table);
}

// False for an unknown display; a table without samples counts as dark.
bool Simulator::is_dark(DisplayId id) const {
  std::lock_guard lock(mu_);
  const auto* e = find(id);
  return e && std::all_of(e->shown.begin(), e->shown.end(), [](float v) { return v == 0.0f; });
}

void Simulator::fire(DisplayId id, uint32_t flags) {
  std::vector<std::pair<ReconfigurationCallback, void*>> cbs;
  {
    std::lock_guard lock(mu_);
    // The callbacks run from a copy, after the lock is released, so they may call the functions
    // here that take mu_. One removed during the round is still called in it.
    cbs = callbacks_;
  }
  for (auto& [cb, user] : cbs) cb(id, flags, user);
}

size_t Simulator::callback_count() const {
  std::lock_guard lock(mu_);
  return callbacks_.size();
}

int get_online_display_list(uint32_t max, DisplayId* ids, uint32_t* count) {
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  uint32_t n = 0;
  for (const auto& e : s.displays_) {
    // Without an array, `max` is ignored and all displays are counted. With one, the count is what
    // was written: two displays and max 1 give 1.
    if (ids) {
      if (n >= max) break;
      ids[n] = e.settings.id;
    }
    ++n;
  }
  if (count) *count = n;
  return 0;
}

uint32_t gamma_table_capacity(DisplayId id) {
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  const auto* e = s.find(id);
  return e ? e->settings.capacity : 0;
}

int get_transfer_by_table(DisplayId id, uint32_t capacity, float* red, float* green, float* blue,
                          uint32_t* sample_count) {
  sim::record_call(id_text("get", id));
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  const auto* e = s.find(id);
  if (!e) return kIllegalArgument;
  // A set error code is returned as it is, with the output arguments untouched.
  if (e->settings.get_error) return e->settings.get_error;
  // What a display shows is read back at its own resolution.
  const uint32_t shown_n = static_cast<uint32_t>(e->shown.size() / 3);
  // The stored table may be larger than what is read, so the channels are found by shown_n, not n:
  // with 6 values stored and capacity 1, green is read from index 2 and blue from index 4.
  const uint32_t n = std::min({capacity, e->settings.samples, shown_n});
  for (uint32_t i = 0; i < n; ++i) {
    red[i] = e->shown[i];
    green[i] = e->shown[shown_n + i];
    blue[i] = e->shown[2 * shown_n + i];
  }
  *sample_count = n;
  return 0;
}

int set_transfer_by_table(DisplayId id, uint32_t size, const float* red, const float* green, const float* blue) {
  sim::record_call(id_text("set", id));
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  auto* e = s.find(id);
  if (!e) return kIllegalArgument;
  if (e->settings.set_error) return e->settings.set_error;
  // The caller's arrays are copied, so they need not outlive the call. `size` may differ from the
  // display's sample count; reading allows for that.
  std::vector<float> t;
  t.reserve(static_cast<size_t>(size) * 3);
  t.insert(t.end(), red, red + size);
  t.insert(t.end(), green, green + size);
  t.insert(t.end(), blue, blue + size);
  e->shown = std::move(t);
  return 0;
}

void restore_colorsync_settings() {
  sim::record_call("restore_colorsync");
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  // Sets aside whatever was set on each display, without consulting set_error.
  for (auto& e : s.displays_) e.shown = e.settings.system_default;
}

std::optional<std::string> uuid_string(DisplayId id) {
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  const auto* e = s.find(id);
  if (!e || e->settings.uuid_fails || e->settings.uuid.empty()) return std::nullopt;
  return e->settings.uuid;
}

int register_reconfiguration_callback(ReconfigurationCallback callback, void* user_info) {
  sim::record_call("register_reconfiguration_callback");
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  // Duplicates are kept: a pair registered twice is called twice by fire.
  s.callbacks_.emplace_back(callback, user_info);
  return 0;
}

int remove_reconfiguration_callback(ReconfigurationCallback callback, void* user_info) {
  sim::record_call("remove_reconfiguration_callback");
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  // Callback and user_info must both match. Every equal pair goes at once, and finding none still
  // returns 0.
  std::erase_if(s.callbacks_, [&](const auto& c) { return c.first == callback && c.second == user_info; });
  return 0;
}

}  // namespace sys::display
