/*
 * Translates keys into macOS virtual keycodes and posts key-up events for them. A key arrives at
 * key_up, is resolved as a named key, a raw code or a character, and becomes an event that
 * post_event flags, tags, posts and releases. Characters are looked up in a map built from the
 * active keyboard layout and kept per layout id in keyboard_maps, with a fixed table as the
 * fallback. Each object owns one reference to its event source, which create() obtains and which
 * moves along with the object. kNoKeycode stands for "no such key" throughout and ends the
 * injection.
 */
#include "libs/ravik/src/macos/macos_impl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/log/throttle.h"

namespace ravik::macos {

namespace {

constexpr const char* kTarget = "ravik::macos::macos_impl";

// What the translation is asked for: the character a key shows, and the keyboard
// type's own layout even when a different one is selected.
constexpr uint16_t kKeyActionDisplay = 3;
constexpr uint32_t kNoDeadKeysOption = 0x80000000;
// The same code that named_keycode returns for F11. post_event compares codes, so a raw key with
// this value is treated the same way.
constexpr uint16_t kF11 = 103;
// The id is copied into a zeroed buffer of this size, terminator included.
constexpr size_t kIdBufferSize = 255;

constexpr std::array<uint16_t, kFallbackLast - kFallbackFirst + 1> make_fallback() {
  std::array<uint16_t, kFallbackLast - kFallbackFirst + 1> t{};
  // Zero cannot mark an empty slot, because it is the keycode of 'a'; each slot therefore starts
  // as kNoKeycode.
  for (auto& v : t) v = kNoKeycode;
  constexpr std::pair<char, uint16_t> codes[] = {
      {'\'', 39}, {',', 43}, {'-', 27}, {'.', 47}, {'/', 44}, {';', 41}, {'=', 24}, {'[', 33}, {'\\', 42},
      {']', 30},  {'`', 50}, {'0', 29}, {'1', 18}, {'2', 19}, {'3', 20}, {'4', 21}, {'5', 23}, {'6', 22},
      {'7', 26},  {'8', 28}, {'9', 25}, {'a', 0},  {'b', 11}, {'c', 8},  {'d', 2},  {'e', 14}, {'f', 3},
      {'g', 5},   {'h', 4},  {'i', 34}, {'j', 38}, {'k', 40}, {'l', 37}, {'m', 46}, {'n', 45}, {'o', 31},
      {'p', 35},  {'q', 12}, {'r', 15}, {'s', 1},  {'t', 17}, {'u', 32}, {'v', 9},  {'w', 13}, {'x', 7},
      {'y', 16},  {'z', 6},
  };
  // The slot is the distance from kFallbackFirst, the same arithmetic as in fallback_keycode. An
  // entry added above must lie between kFallbackFirst and kFallbackLast. Capitals have no entry,
  // so 'A' finds kNoKeycode.
  for (const auto& [c, code] : codes) t[static_cast<size_t>(c) - kFallbackFirst] = code;
  return t;
}

[[noreturn]] void stop_process(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  // abort() need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

// Whether `s` is well-formed UTF-8: no overlong forms, surrogates or values
// beyond U+10FFFF.
bool valid_utf8(const std::string& s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len;
    char32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      // The lead bytes 0xC0 and 0xC1 are left out of this range because they could only encode
      // values below 0x80, which need a single byte.
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      // A continuation byte with no lead before it, or a byte that begins no valid sequence.
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end of the text
    // is refused instead of read past.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The value must need the length used: E0 80 80 decodes to 0, below 0x800, and is refused. F4
    // 90 80 80 decodes to 0x110000, just over the limit.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    // ED A0 80, for instance, decodes to 0xD800.
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

// The id as the platform hands it over: converted into a zeroed buffer of
// kIdBufferSize bytes and read back up to its terminator; nullopt when it does
// not fit or is not UTF-8.
std::optional<std::string> usable_id(const std::optional<std::string>& id) {
  // One byte is reserved for the terminator, so the longest id accepted has 254 bytes.
  if (!id || id->size() > kIdBufferSize - 1) return std::nullopt;
  // Building from c_str() cuts the text at the first NUL, so only the part that is kept gets
  // validated.
  std::string s(id->c_str());
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

// The first character of UTF-16 text; nullopt when the text is empty or not
// well-formed (a lone surrogate anywhere).
std::optional<char32_t> first_char(const char16_t* units, size_t len) {
  std::optional<char32_t> first;
  for (size_t i = 0; i < len; ++i) {
    const char16_t u = units[i];
    char32_t c;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= len || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(units[i + 1]) - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      c = u;
    }
    // The loop goes on after the first character, since a lone surrogate further along must still
    // void the whole text.
    if (!first) first = c;
  }
  return first;
}

}  // namespace

const std::array<uint16_t, kFallbackLast - kFallbackFirst + 1> fallback_keycodes = make_fallback();

uint16_t fallback_keycode(char32_t c) {
  // The check has to come before the subtraction: char32_t is unsigned, so a smaller c would wrap
  // round to a huge index.
  if (c < kFallbackFirst || c > kFallbackLast) return kNoKeycode;
  return fallback_keycodes[c - kFallbackFirst];
}

// Maps key names to fixed keycodes, independent of the layout. Several names may share a code,
// such as Alt and Option, while left and right modifiers differ: Control is 59, RightControl 62.
// Names without a keycode here are listed explicitly, and there is no default branch, so a
// compiler that warns about unhandled enumerators can point out a new one.
uint16_t named_keycode(Key::Code code) {
  using C = Key::Code;
  switch (code) {
    case C::Alt:
    case C::Option: return 58;
    case C::Backspace: return 51;
    case C::CapsLock: return 57;
    case C::Command:
    case C::Meta:
    case C::Super:
    case C::Windows: return 55;
    case C::Control: return 59;
    case C::Delete: return 117;
    case C::DownArrow: return 125;
    case C::End: return 119;
    case C::Escape: return 53;
    case C::F1: return 122;
    case C::F2: return 120;
    case C::F3: return 99;
    case C::F4: return 118;
    case C::F5: return 96;
    case C::F6: return 97;
    case C::F7: return 98;
    case C::F8: return 100;
    case C::F9: return 101;
    case C::F10: return 109;
    case C::F11: return 103;
    case C::F12: return 111;
    case C::Home: return 115;
    case C::LeftArrow: return 123;
    case C::PageDown: return 121;
    case C::PageUp: return 116;
    case C::Return: return 36;
    case C::RightArrow: return 124;
    case C::Shift: return 56;
    case C::Space: return 49;
    case C::Tab: return 48;
    case C::UpArrow: return 126;
    case C::Numpad0: return 82;
    case C::Numpad1: return 83;
    case C::Numpad2: return 84;
    case C::Numpad3: return 85;
    case C::Numpad4: return 86;
    case C::Numpad5: return 87;
    case C::Numpad6: return 88;
    case C::Numpad7: return 89;
    case C::Numpad8: return 91;
    case C::Numpad9: return 92;
    case C::Clear:
    case C::NumLock: return 71;
    case C::Snapshot: return 105;
    case C::Help: return 114;
    case C::VolumeUp: return 72;
    case C::VolumeDown: return 73;
    case C::Mute: return 74;
    case C::RWin: return 54;
    case C::Multiply: return 67;
    case C::Add: return 69;
    case C::Subtract: return 78;
    case C::Decimal: return 65;
    case C::Divide: return 75;
    case C::Equals: return 81;
    case C::NumpadEnter: return 76;
    case C::RightShift: return 60;
    case C::RightControl: return 62;
    case C::RightAlt: return 61;
    case C::Cancel:
    case C::Pause:
    case C::Kana:
    case C::Hangul:
    case C::Junja:
    case C::Final:
    case C::Hanja:
    case C::Kanji:
    case C::Convert:
    case C::Select:
    case C::Print:
    case C::Execute:
    case C::Insert:
    case C::Sleep:
    case C::Separator:
    case C::Scroll:
    case C::Apps:
    case C::Layout:
    // key_to_keycode resolves Layout and Raw itself, so they do not reach this switch from there.
    case C::Raw: return kNoKeycode;
  }
  return kNoKeycode;
}

Ravik Ravik::create() {
  Ravik r;
  std::optional<double> seconds;
  try {
    seconds = sys::keyboard::double_click_interval();
  } catch (const sys::keyboard::PlatformException& e) {
    stop_process(e.description ? *e.description : std::string("Uncaught exception nil"));
  }
  // A missing, zero or negative interval leaves the member at its initial value; NaN fails the
  // comparison too.
  if (seconds && *seconds > 0) {
    // Saturating conversion to whole milliseconds.
    const double ms = *seconds * 1000.0;
    // Converting a double beyond the range of uint32_t is undefined, so the limit is tested first.
    // Fractions are cut off: 0.5 s gives 500, 0.2505 s gives 250.
    r.double_click_interval_ms = ms >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(ms);
    QX_INFO(kTarget, "double click interval: {}ms", r.double_click_interval_ms);
  }
  r.event_source = sys::input::event_source_create(sys::input::kCombinedSessionState);
  return r;
}

Ravik::~Ravik() {
  // The pointer is null after a move, so the reference is released once, by the object that ended
  // up with it.
  if (event_source) sys::input::event_source_release(event_source);
}

Ravik::Ravik(Ravik&& other) noexcept
    : event_source(std::exchange(other.event_source, nullptr)),
      keyboard_maps(std::move(other.keyboard_maps)),
      flags(other.flags),
      ignore_flags(other.ignore_flags),
      double_click_interval_ms(other.double_click_interval_ms) {}

Ravik& Ravik::operator=(Ravik&& other) noexcept {
  // Without this check a self-move would release the source and then go on holding the released
  // pointer.
  if (this != &other) {
    if (event_source) sys::input::event_source_release(event_source);
    event_source = std::exchange(other.event_source, nullptr);
    keyboard_maps = std::move(other.keyboard_maps);
    flags = other.flags;
    ignore_flags = other.ignore_flags;
    double_click_interval_ms = other.double_click_interval_ms;
  }
  return *this;
}

uint16_t Ravik::char_to_keycode(char32_t c) {
  // These sit at the same place on every layout: no need to ask the layout.
  if (c == '-' || c == '.' || c == '/' || c == '=' || (c >= '0' && c <= '9')) return fallback_keycode(c);

  using sys::keyboard::Provider;
  // The layout is obtained from the source, so the source is held until the map is built. Each
  // path below that has a source releases it before returning.
  sys::keyboard::InputSource* source = nullptr;
  const sys::keyboard::Layout* layout = nullptr;
  for (Provider p : {Provider::CurrentKeyboard, Provider::CurrentKeyboardLayout,
                     Provider::CurrentAsciiCapableKeyboardLayout}) {
    source = sys::keyboard::copy_input_source(p);
    if (!source) continue;
    layout = sys::keyboard::layout_data(source);
    if (layout) break;
    sys::keyboard::input_source_release(source);
    // Reset so that, when the last provider has no layout either, the test after the loop sees no
    // source.
    source = nullptr;
  }
  if (!source) return fallback_keycode(c);

  const auto id = usable_id(sys::keyboard::input_source_id(source));
  // Without a usable id there is no key for keyboard_maps, so the layout is not consulted at all.
  if (!id) {
    sys::keyboard::input_source_release(source);
    return fallback_keycode(c);
  }
  std::optional<uint16_t> found;
  auto it = keyboard_maps.find(*id);
  // The map is built on the first lookup for an id and reused afterwards, also when the character
  // turns out to be missing from it.
  if (it == keyboard_maps.end()) it = keyboard_maps.emplace(*id, create_keyboard_map(*id, layout)).first;
  if (auto k = it->second.find(c); k != it->second.end()) found = k->second;
  sys::keyboard::input_source_release(source);
  // An optional is used because keycode 0 is a valid result.
  return found ? *found : fallback_keycode(c);
}

std::map<char32_t, uint16_t> Ravik::create_keyboard_map(const std::string& id, const sys::keyboard::Layout* layout) {
  QX_INFO(kTarget, "Create keyboard map for {}", id);
  std::map<char32_t, uint16_t> map;
  // One dead-key state for the whole pass, as the platform expects for a sequence.
  uint32_t dead_key_state = 0;
  const uint32_t keyboard_type = sys::keyboard::keyboard_type();
  for (uint16_t keycode = 0; keycode < 128; ++keycode) {
    char16_t buf[4];
    std::memset(buf, 0, sizeof buf);
    size_t len = 0;
    sys::keyboard::key_translate(layout, keycode, kKeyActionDisplay, 0, keyboard_type, kNoDeadKeysOption,
                                 &dead_key_state, 4, &len, buf);
    // len starts at zero for each key, so a key for which nothing is reported adds no entry.
    if (len == 0) continue;
    // When two keys show the same character, the higher keycode wins, because the loop ascends and
    // overwrites. Digits are not affected: char_to_keycode answers them from the fixed table
    // before it gets here. The length is capped to the four units of buf.
    if (auto c = first_char(buf, std::min<size_t>(len, 4))) map[*c] = keycode;
  }
  return map;
}

uint16_t Ravik::key_to_keycode(const Key& key) {
  switch (key.code) {
    case Key::Code::Layout: return char_to_keycode(key.layout);
    // Passed on unchecked; only a raw value equal to kNoKeycode is later refused by key_up.
    case Key::Code::Raw: return key.raw;
    default: return named_keycode(key.code);
  }
}

// Takes over the event and releases it, so the caller must not touch it afterwards. With
// ignore_flags set, the event keeps its own flags. Otherwise flags replaces them even when it is
// zero, which clears them, except for F11.
void Ravik::post_event(sys::input::Event* event, uint16_t keycode) {
  // F11 without modifiers keeps the flags the event was created with.
  if (!ignore_flags && (keycode != kF11 || flags != 0)) sys::input::event_set_flags(event, flags);
  // Set before posting, so that receivers of the event can see the value.
  sys::input::event_set_integer_field(event, sys::input::kFieldSourceUserData, kInjectedUserData);
  sys::input::event_post(event);
  sys::input::event_release(event);
}

// Reports failures only through throttled log messages: the caller gets no result, and nothing is
// posted.
void Ravik::key_up(const Key& key) {
  const uint16_t code = key_to_keycode(key);
  if (code == kNoKeycode) {
    QX_ERROR_THROTTLED(5, kTarget, "Cannot map macOS Ravik key-up to a keycode");
    return;
  }
  // The source is null in an object that has been moved from.
  if (!event_source) {
    QX_ERROR_THROTTLED(5, kTarget, "Failed to inject macOS Ravik key-up: event source is not initialized");
    return;
  }
  // The extra reference covers the creation call and is given back right after it, on success and
  // failure alike; the object's own reference is untouched.
  sys::input::event_source_retain(event_source);
  // The last argument is the key-down state, so false makes this a release.
  sys::input::Event* event = sys::input::keyboard_event_create(event_source, code, false);
  sys::input::event_source_release(event_source);
  if (!event) {
    QX_ERROR_THROTTLED(5, kTarget, "Failed to inject macOS Ravik key-up: could not create keyboard event");
    return;
  }
  post_event(event, code);
}

}  // namespace ravik::macos
