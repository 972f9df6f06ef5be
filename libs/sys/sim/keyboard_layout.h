// Keyboard input sources and their layouts, key translation, and the
// double-click interval of the user interface.
//
// Simulated: tests give each of the three input-source providers a source (or
// none), each source an id and layout data (either may be missing), and each
// layout what its keys produce; translation counts its calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sys::keyboard {

enum class Provider { CurrentKeyboard, CurrentKeyboardLayout, CurrentAsciiCapableKeyboardLayout };

// What a layout's keys produce without modifiers, by key code.
struct Layout {
  std::map<uint16_t, std::u16string> keys;
};

struct InputSource;

// --- Platform calls ---

// A copy of the provider's current source; null when there is none.
InputSource* copy_input_source(Provider provider);
// The source's layout data; null when the source has none.
const Layout* layout_data(const InputSource* source);
// The source's id; nullopt when it has none. The bytes are the source's own and
// need not be valid UTF-8.
std::optional<std::string> input_source_id(const InputSource* source);
void input_source_release(InputSource* source);
uint32_t keyboard_type();
// Translates one key code with the layout: writes at most `max_length` UTF-16
// units to `out` and their count to `actual_length`. Returns 0 (no error).
int key_translate(const Layout* layout, uint16_t keycode, uint16_t action, uint32_t modifier_state,
                  uint32_t keyboard_type, uint32_t options, uint32_t* dead_key_state, size_t max_length,
                  size_t* actual_length, char16_t* out);

// A platform exception raised by a user-interface call; `description` is empty
// when the exception object was nil.
struct PlatformException {
  std::optional<std::string> description;
};

// The double-click interval in seconds; nullopt when the user-interface class
// that keeps it does not exist. May throw PlatformException.
std::optional<double> double_click_interval();

// --- The simulation ---

struct SimSource {
  std::optional<std::string> id;
  std::shared_ptr<const Layout> layout;  // null: no layout data
};

class Simulator {
 public:
  static Simulator& instance();
  // No sources, no translations counted, an interval of 0.5 s.
  void reset();
  void set_source(Provider provider, std::optional<SimSource> source);
  size_t translate_calls() const;
  void set_double_click_interval(std::optional<double> seconds);
  // The next reads of the interval throw (nullopt description: a nil exception).
  void throw_on_double_click_interval(std::optional<std::string> description);

 private:
  friend InputSource* copy_input_source(Provider);
  friend int key_translate(const Layout*, uint16_t, uint16_t, uint32_t, uint32_t, uint32_t, uint32_t*, size_t, size_t*,
                           char16_t*);
  friend std::optional<double> double_click_interval();

  mutable std::mutex mu_;
  std::map<Provider, SimSource> sources_;
  size_t translate_calls_ = 0;
  std::optional<double> interval_ = 0.5;
  std::optional<std::optional<std::string>> throw_;
};

}  // namespace sys::keyboard
