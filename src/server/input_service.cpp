/*
 * Tracks pressed keys with their press times and turns overdue ones into key-up events. A pass
 * copies the held set, forgets each key that is due and queues a shared release item on the main
 * queue; the item posts through the keyboard injector or the raw-key simulator, depending on the
 * variant. The exit path queues every held key, gives the main queue a chance to run the items,
 * then runs the rest itself, with a claim flag keeping each release to one run. Clock and held set
 * are process-wide, and tests can replace the clock.
 */
#include "src/server/input_service.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/log/throttle.h"
#include "libs/sys/sim/main_queue.h"

namespace libquendrix::server::input_service {

namespace {

constexpr const char* kTarget = "libquendrix::server::input_service";
// How long fix_key_down_timeout_at_exit waits for the main queue off the main thread.
constexpr std::chrono::milliseconds kExitWait{1000};

// Leaves out the surrogates 0xD800..0xDFFF, which are not characters on their own.
bool is_scalar(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Code points a log line shows as \u{..}: controls, separators other than the
// space, format characters, private use, noncharacters, the unassigned planes,
// and the common combining marks (which would attach to the quote before them).
bool shown_escaped(char32_t c) {
  if (c < 0x20 || in(c, 0x7F, 0x9F)) return true;
  if (c == 0xAD || c == 0xA0 || c == 0x1680 || in(c, 0x2000, 0x200F) || in(c, 0x2028, 0x202F) ||
      in(c, 0x205F, 0x2064) || in(c, 0x2066, 0x206F) || c == 0x3000 || c == 0xFEFF || in(c, 0xFFF9, 0xFFFB))
    return true;
  if (in(c, 0x600, 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E || c == 0x110BD ||
      in(c, 0x1D173, 0x1D17A) || in(c, 0xE0000, 0xE007F))
    return true;
  if (in(c, 0x300, 0x36F) || in(c, 0x1AB0, 0x1AFF) || in(c, 0x1DC0, 0x1DFF) || in(c, 0x20D0, 0x20F0) ||
      in(c, 0xFE00, 0xFE0F) || in(c, 0xFE20, 0xFE2F) || in(c, 0xE0100, 0xE01EF))
    return true;
  if (in(c, 0xD800, 0xF8FF) || in(c, 0xF0000, 0x10FFFF) || in(c, 0x40000, 0xDFFFF) || in(c, 0xE01F0, 0xEFFFF))
    return true;
  // The mask catches the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if (in(c, 0xFDD0, 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return true;
  return c > 0x10FFFF;
}

// Picks the sequence length by range, e.g. 0x20AC takes three bytes, E2 82 AC. Surrogates and
// values above 0x10FFFF are not rejected here; char_literal escapes those before it gets this far.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A character literal: 'a', '\'', '\n', '\u{7f}'.
std::string char_literal(char32_t c) {
  std::string out = "'";
  switch (c) {
    case U'\0': out += "\\0"; break;
    case U'\t': out += "\\t"; break;
    case U'\r': out += "\\r"; break;
    case U'\n': out += "\\n"; break;
    case U'\'': out += "\\'"; break;
    case U'\\': out += "\\\\"; break;
    default:
      if (shown_escaped(c))
        out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
      else
        append_utf8(out, c);
  }
  out += '\'';
  return out;
}

// The key a RavikKey code stands for; nullopt for a control code without a key.
std::optional<Key> ravik_key_of(uint64_t code) {
  if (code < kLayoutKeyBase) {
    const auto& map = control_key_map();
    auto it = map.find(static_cast<uint32_t>(code));
    if (it == map.end()) return std::nullopt;
    return it->second;
  }
  // The cast keeps the low 32 bits: 10096 gives 97, which is 'a', and so does 9999 + 0x100000061.
  const auto c = static_cast<uint32_t>(code - kLayoutKeyBase);
  // An invalid character becomes U'\0' instead of nullopt, so release_key still hands it to the
  // injector and logs it.
  return Key::of_layout(is_scalar(c) ? static_cast<char32_t>(c) : U'\0');
}

// A queued release that runs once, whether the main queue or the exit path gets to it first.
struct Release {
  KeysDown key;
  std::atomic<bool> claimed{false};
  void run() {
    // exchange returns the earlier value, so a single caller sees false and posts the key-up.
    if (!claimed.exchange(true)) release_key(key);
  }
};

// Works on a copy of the held set, because record_key_state below takes the same mutex, which is
// not recursive. The returned handles let the exit path run items the main queue has not reached.
std::vector<std::shared_ptr<Release>> queue_releases(bool at_exit) {
  std::vector<std::pair<KeysDown, MonotonicTime>> held;
  {
    auto& k = keys_down();
    std::lock_guard lock(k.mu);
    if (k.keys.empty()) return {};
    held.assign(k.keys.begin(), k.keys.end());
  }
  const MonotonicTime now = monotonic_now();
  std::vector<std::shared_ptr<Release>> queued;
  for (const auto& [key, pressed] : held) {
    if (!at_exit) {
      // A press time later than `now` counts as 0 ms; a negative duration would become huge in the
      // unsigned comparison below.
      const auto held_ms =
          now > pressed ? std::chrono::duration_cast<std::chrono::milliseconds>(now - pressed).count() : 0;
      // Durations are cut to whole milliseconds: 359999.999 ms counts as 359999 and the key stays,
      // 360000 ms is due.
      if (static_cast<uint64_t>(held_ms) < kKeyDownTimeoutMs) continue;
    }
    // Forgotten as its release is queued: a second pass before the main queue
    // runs finds nothing to release again, and a press recorded meanwhile stays.
    record_key_state(key, false);
    auto release = std::make_shared<Release>();
    release->key = key;
    // The item owns a share of the Release, so it may run long after this function and its caller
    // have returned.
    sys::MainQueue::instance().async([release] { release->run(); });
    queued.push_back(std::move(release));
  }
  return queued;
}

}  // namespace

HeldKeys& keys_down() {
  static HeldKeys k;
  return k;
}

RavikInstance& ravik_instance() {
  static RavikInstance r;
  return r;
}

const std::map<uint32_t, Key>& control_key_map() {
  using C = Key::Code;
  static const std::map<uint32_t, Key> map = [] {
    const C codes[] = {
        C::Alt,      C::Backspace, C::CapsLock,  C::Control,  C::Delete,     C::DownArrow, C::End,      C::Escape,
        C::F1,       C::F10,       C::F11,       C::F12,      C::F2,         C::F3,        C::F4,       C::F5,
        C::F6,       C::F7,        C::F8,        C::F9,       C::Home,       C::LeftArrow, C::Meta,     C::Option,
        C::PageDown, C::PageUp,    C::Return,    C::RightArrow, C::Shift,    C::Space,     C::Tab,      C::UpArrow,
        C::Numpad0,  C::Numpad1,   C::Numpad2,   C::Numpad3,  C::Numpad4,    C::Numpad5,   C::Numpad6,  C::Numpad7,
        C::Numpad8,  C::Numpad9,   C::Cancel,    C::Clear,    C::Alt,        C::Pause,     C::Kana,     C::Hangul,
        C::Junja,    C::Final,     C::Hanja,     C::Kanji,    C::Convert,    C::Select,    C::Print,    C::Execute,
        C::Snapshot, C::Insert,    C::Help,      C::Sleep,    C::Separator,  C::Scroll,    C::NumLock,  C::RWin,
        C::Apps,     C::Multiply,  C::Add,       C::Subtract, C::Decimal,    C::Divide,    C::Equals,   C::NumpadEnter,
        C::RightShift, C::RightControl, C::RightAlt,
    };
    std::map<uint32_t, Key> m;
    // A code is the position in `codes`, counted from 1, so inserting or moving an entry renumbers
    // those after it. Alt stands at both 1 and 45.
    uint32_t k = 1;
    for (C c : codes) m.emplace(k++, Key::named(c));
    return m;
  }();
  return map;
}

MonotonicTime monotonic_now() {
  // Keeps the environment alive while its clock runs, even if it is replaced meanwhile.
  if (const auto env = input_service_env().get(); env->now) return env->now();
  return std::chrono::steady_clock::now();
}

sys::Replaceable<InputServiceEnv>& input_service_env() {
  // Starts with a default environment, not null, because monotonic_now dereferences what it gets.
  static sys::Replaceable<InputServiceEnv> slot(std::make_shared<InputServiceEnv>());
  return slot;
}

void record_key_state(const KeysDown& key, bool down) {
  // Read before locking, so a replaced clock never runs under the held set's lock.
  const MonotonicTime now = monotonic_now();
  auto& k = keys_down();
  std::lock_guard lock(k.mu);
  if (down)
    k.keys.insert_or_assign(key, now);
  else
    k.keys.erase(key);
}

std::string key_text(const Key& key) {
  // Indexed by the enum's value, so the name table has to follow the order of Key::Code.
  const auto name = ipc::codec::TaggedTraits<Key>::names[static_cast<size_t>(key.code)];
  switch (key.code) {
    case Key::Code::Layout: return fmt::format("{}({})", name, char_literal(key.layout));
    case Key::Code::Raw: return fmt::format("{}({})", name, key.raw);
    default: return std::string(name);
  }
}

void fix_key_down_timeout(bool at_exit) { (void)queue_releases(at_exit); }

void release_key(const KeysDown& key) {
  if (const auto* raw = std::get_if<RawKey>(&key)) {
    simulate_raw_key(RawKeyEvent{raw->code, false});
    return;
  }
  const auto k = ravik_key_of(std::get<RavikKey>(key).code);
  // A control code without a key ends here, neither posted nor logged.
  if (!k) return;
  {
    // The block ends the injector's lock before the log call.
    auto& r = ravik_instance();
    std::lock_guard lock(r.mu);
    r.ravik.key_up(*k);
  }
  QX_DEBUG(kTarget, "Fixed {} timeout", key_text(*k));
}

EventSimulator& event_simulator() {
  static EventSimulator s;
  return s;
}

// Posts under the simulator's lock, so a VirtualInput::post that called back into this function
// would deadlock.
void simulate_raw_key(const RawKeyEvent& event) {
  auto& s = event_simulator();
  std::lock_guard lock(s.mu);
  if (s.virtual_input) {
    s.virtual_input->post(event);
    return;
  }
  // Without a virtual input a lost key-down is dropped silently; just the key-up is reported.
  if (!event.down) QX_ERROR_THROTTLED(5, kTarget, "Failed to inject macOS key-up: virtual input is not initialized");
}

std::atomic<bool>& exit_release_done() {
  static std::atomic<bool> done{false};
  return done;
}

void fix_key_down_timeout_at_exit() {
  // The first caller passes; later ones return without releasing or logging.
  if (exit_release_done().exchange(true)) return;
  const auto queued = queue_releases(true);
  if (!queued.empty()) {
    auto& q = sys::MainQueue::instance();
    if (q.is_main_thread()) {
      // The main thread has to run the items itself, since waiting for the queue here would block
      // the thread that serves it.
      q.pump();
    } else {
      // The marker runs after the releases queued before it.
      (void)q.sync_for([] {}, kExitWait);
    }
    // Whatever the main queue has not got to runs here.
    for (const auto& r : queued) r->run();
  }
  QX_INFO(kTarget, "fix_key_down_timeout_at_exit");
}

}  // namespace libquendrix::server::input_service
