// Displays with gamma (colour transfer) tables and reconfiguration callbacks.
//
// Linux offers nothing of the kind to a daemon, so this is a simulation that
// behaves like the platform's display services: online displays in an order,
// each with a UUID, a gamma table capacity and a current table that a set
// replaces and a ColorSync restore resets to the system default. Tests add and
// remove displays, make calls fail, fire reconfiguration events from any
// thread and read what each display shows.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sys::display {

using DisplayId = uint32_t;

// Reconfiguration flags.
inline constexpr uint32_t kBeginConfigurationFlag = 1;
inline constexpr uint32_t kSetModeFlag = 8;
inline constexpr uint32_t kAddFlag = 16;
inline constexpr uint32_t kRemoveFlag = 32;

using ReconfigurationCallback = void (*)(DisplayId display, uint32_t flags, void* user_info);

// --- Platform calls; a non-zero int is the platform's error code ---

// With `ids` null only the count is given; otherwise at most `max` ids in list order.
int get_online_display_list(uint32_t max, DisplayId* ids, uint32_t* count);
uint32_t gamma_table_capacity(DisplayId display);
// Reads up to `capacity` samples per channel; `sample_count` receives how many.
int get_transfer_by_table(DisplayId display, uint32_t capacity, float* red, float* green, float* blue,
                          uint32_t* sample_count);
int set_transfer_by_table(DisplayId display, uint32_t size, const float* red, const float* green, const float* blue);
// Every display gets its system-default table back.
void restore_colorsync_settings();
// The display's UUID as text; nullopt when no UUID could be made or converted.
std::optional<std::string> uuid_string(DisplayId display);
int register_reconfiguration_callback(ReconfigurationCallback callback, void* user_info);
int remove_reconfiguration_callback(ReconfigurationCallback callback, void* user_info);

// --- The simulation ---

struct SimDisplay {
  DisplayId id = 0;
  std::string uuid;         // empty: the display has no UUID
  bool uuid_fails = false;  // making the UUID fails
  uint32_t capacity = 256;  // gamma table capacity; 0: no table
  uint32_t samples = 256;   // samples reported by a read (at most the capacity asked for)
  int get_error = 0;        // error code of every read; 0: reads work
  int set_error = 0;        // error code of every set; 0: sets work
  // Three channels of `samples` values each; empty gives a linear ramp.
  std::vector<float> system_default;
};

class Simulator {
 public:
  static Simulator& instance();

  // No displays, no callbacks.
  void reset();
  // Appends a display to the online list; it shows its system-default table.
  void add_display(SimDisplay display);
  void remove_display(DisplayId display);
  // Changes a display's settings (not what it shows).
  void modify(DisplayId display, const std::function<void(SimDisplay&)>& change);
  // What the display shows now: red, green and blue samples one after another.
  std::vector<float> current(DisplayId display) const;
  void set_current(DisplayId display, std::vector<float> table);  // the system changes a table
  // Every sample of the shown table is 0.
  bool is_dark(DisplayId display) const;
  // Calls every registered callback on the calling thread, in registration order.
  void fire(DisplayId display, uint32_t flags);
  size_t callback_count() const;

 private:
  friend int get_online_display_list(uint32_t, DisplayId*, uint32_t*);
  friend uint32_t gamma_table_capacity(DisplayId);
  friend int get_transfer_by_table(DisplayId, uint32_t, float*, float*, float*, uint32_t*);
  friend int set_transfer_by_table(DisplayId, uint32_t, const float*, const float*, const float*);
  friend void restore_colorsync_settings();
  friend std::optional<std::string> uuid_string(DisplayId);
  friend int register_reconfiguration_callback(ReconfigurationCallback, void*);
  friend int remove_reconfiguration_callback(ReconfigurationCallback, void*);

  struct Entry {
    SimDisplay settings;
    std::vector<float> shown;
  };
  Entry* find(DisplayId id);
  const Entry* find(DisplayId id) const;

  mutable std::mutex mu_;
  std::vector<Entry> displays_;
  std::vector<std::pair<ReconfigurationCallback, void*>> callbacks_;
};

}  // namespace sys::display
