// A key of the keyboard as the local channels and the input layer name it: one
// of 80 named keys, a character of the current layout, or a raw key code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pvk_common {

// The 80 keys without a value, in written order; then "Layout" and "Raw".
#define QX_KEYS(X)                                                                              \
  X(Alt) X(Backspace) X(CapsLock) X(Command) X(Control) X(Delete) X(DownArrow) X(End)           \
  X(Escape) X(F1) X(F10) X(F11) X(F12) X(F2) X(F3) X(F4) X(F5) X(F6) X(F7) X(F8) X(F9) X(Home)  \
  X(LeftArrow) X(Meta) X(Option) X(PageDown) X(PageUp) X(Return) X(RightArrow) X(Shift)         \
  X(Space) X(Super) X(Tab) X(UpArrow) X(Windows) X(Numpad0) X(Numpad1) X(Numpad2) X(Numpad3)    \
  X(Numpad4) X(Numpad5) X(Numpad6) X(Numpad7) X(Numpad8) X(Numpad9) X(Cancel) X(Clear)         \
  X(Pause) X(Kana) X(Hangul) X(Junja) X(Final) X(Hanja) X(Kanji) X(Convert) X(Select) X(Print)  \
  X(Execute) X(Snapshot) X(Insert) X(Help) X(Sleep) X(Separator) X(VolumeUp) X(VolumeDown)      \
  X(Mute) X(Scroll) X(NumLock) X(RWin) X(Apps) X(Multiply) X(Add) X(Subtract) X(Decimal)       \
  X(Divide) X(Equals) X(NumpadEnter) X(RightShift) X(RightControl) X(RightAlt)

struct Key {
#define QX_KEY_ENUM(N) N,
  enum class Code : uint8_t { QX_KEYS(QX_KEY_ENUM) Layout, Raw };
#undef QX_KEY_ENUM
  static constexpr size_t kCount = 82;

  Code code = Code::Alt;
  char32_t layout = 0;  // the character of Layout
  uint16_t raw = 0;     // the key code of Raw

  static Key named(Code c) { return Key{c, 0, 0}; }
  static Key of_layout(char32_t ch) { return Key{Code::Layout, ch, 0}; }
  static Key of_raw(uint16_t r) { return Key{Code::Raw, 0, r}; }

  friend bool operator==(const Key& a, const Key& b) {
    return a.code == b.code && (a.code != Code::Layout || a.layout == b.layout) &&
           (a.code != Code::Raw || a.raw == b.raw);
  }
};
static_assert(static_cast<size_t>(Key::Code::Raw) == 81);

}  // namespace pvk_common
