/*
 * Runs the injector against the simulated input and keyboard services and checks what reaches the
 * system: the events delivered, the lines logged and the number of layout translations. The
 * fixture resets both simulators around each test and swaps the log throttle's clock for one the
 * tests move by hand. A test sets up sources or failures, creates an injector, since creation is
 * when the platform is read, then asks for a key code or sends a key-up. The fake clock and the
 * throttle counters outlive single tests, which is why time only moves forward and some messages
 * are compared by prefix.
 */
#include "libs/ravik/src/macos/macos_impl.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/log/throttle.h"

namespace ravik::macos {
namespace {

using namespace std::chrono_literals;
using C = Key::Code;
using pvk_common::log::Capture;
using pvk_common::log::Level;
using sys::keyboard::Provider;

// The three messages are compared as prefixes where a count such as " (x2)" may follow, because
// the throttle appends the number of occurrences it held back.
constexpr const char* kCannotMap = "Cannot map macOS Ravik key-up to a keycode";
constexpr const char* kNoSource = "Failed to inject macOS Ravik key-up: event source is not initialized";
constexpr const char* kNoEvent = "Failed to inject macOS Ravik key-up: could not create keyboard event";

// Shared by the whole test process and never set back. A test that rewound it could land inside
// the quiet interval of a line logged by an earlier test.
pvk_common::log::MonotonicClock::time_point g_now = pvk_common::log::MonotonicClock::time_point(1000h);
pvk_common::log::MonotonicClock::time_point fake_now() { return g_now; }

// Builds a layout from key code → UTF-16 text. Codes left out of the map are keys that produce no
// character.
std::shared_ptr<const sys::keyboard::Layout> layout_of(std::map<uint16_t, std::u16string> keys) {
  auto l = std::make_shared<sys::keyboard::Layout>();
  l->keys = std::move(keys);
  return l;
}

// A US-like layout: lower-case letters and digits only, nothing upper-case.
std::shared_ptr<const sys::keyboard::Layout> us_layout() {
  // These codes equal the fallback table's for the same characters, so this layout suits tests of
  // what is missing, not tests of which of the two answered.
  return layout_of({{0, u"a"}, {1, u"s"}, {2, u"d"}, {12, u"q"}, {18, u"1"}, {29, u"0"}, {27, u"-"}});
}

// A missing id and a null layout are separate cases: the first is a source that cannot be
// identified, the second a source without layout data.
void set_source(Provider p, std::optional<std::string> id, std::shared_ptr<const sys::keyboard::Layout> layout) {
  sys::keyboard::Simulator::instance().set_source(p, sys::keyboard::SimSource{std::move(id), std::move(layout)});
}

// Returned by value, so a snapshot taken before a later key-up does not grow with it.
std::vector<sys::input::Event> delivered() { return sys::input::Simulator::instance().delivered(); }

// Tells whether a layout was really read: building one map costs 128 calls, one per key code
// 0..127, while a cached map or the fallback table costs none.
size_t translate_calls() { return sys::keyboard::Simulator::instance().translate_calls(); }

class RavikTest : public ::testing::Test {
 protected:
  // The simulators are process-wide singletons, so sources, failure switches and delivered events
  // would otherwise leak from one test into the next.
  void SetUp() override {
    sys::input::Simulator::instance().reset();
    sys::keyboard::Simulator::instance().reset();
    // Every test starts past the quiet interval of every throttled call site.
    next_window();
  }
  void TearDown() override {
    sys::input::Simulator::instance().reset();
    sys::keyboard::Simulator::instance().reset();
  }
  // One hour is far beyond the throttle's five seconds, so the next failure at any call site is
  // logged at once.
  static void next_window() { g_now += 1h; }

  // As a member it is in place before SetUp and stays until after TearDown, so no throttled line
  // in a test is timed by the real clock.
  sys::ScopedSource<pvk_common::log::ThrottleEnv> clock_{pvk_common::log::throttle_env(),
                                                         [](pvk_common::log::ThrottleEnv& e) { e.now = &fake_now; }};
};

// The size check compares the table with the numeric value of C::Layout, the enumerator that
// follows the named keys. A new named key placed before Layout therefore fails here until it gets
// a row.
TEST_F(RavikTest, NamedKeyCodes) {
  struct Row {
    C code;
    uint16_t keycode;
  };
  // Several names share a code: Alt and Option are 58, Command, Meta, Super and Windows are 55,
  // Clear and NumLock are 71. A code can therefore not be turned back into one name.
  const std::vector<Row> rows = {
      {C::Alt, 58},         {C::Option, 58},      {C::Backspace, 51},   {C::CapsLock, 57},    {C::Command, 55},
      {C::Meta, 55},        {C::Super, 55},       {C::Windows, 55},     {C::Control, 59},     {C::Delete, 117},
      {C::DownArrow, 125},  {C::End, 119},        {C::Escape, 53},      {C::F1, 122},         {C::F2, 120},
      {C::F3, 99},          {C::F4, 118},         {C::F5, 96},          {C::F6, 97},          {C::F7, 98},
      {C::F8, 100},         {C::F9, 101},         {C::F10, 109},        {C::F11, 103},        {C::F12, 111},
      {C::Home, 115},       {C::LeftArrow, 123},  {C::PageDown, 121},   {C::PageUp, 116},     {C::Return, 36},
      {C::RightArrow, 124}, {C::Shift, 56},       {C::Space, 49},       {C::Tab, 48},         {C::UpArrow, 126},
      {C::Numpad0, 82},     {C::Numpad1, 83},     {C::Numpad2, 84},     {C::Numpad3, 85},     {C::Numpad4, 86},
      {C::Numpad5, 87},     {C::Numpad6, 88},     {C::Numpad7, 89},     {C::Numpad8, 91},     {C::Numpad9, 92},
      {C::Clear, 71},       {C::NumLock, 71},     {C::Snapshot, 105},   {C::Help, 114},       {C::VolumeUp, 72},
      {C::VolumeDown, 73},  {C::Mute, 74},        {C::RWin, 54},        {C::Multiply, 67},    {C::Add, 69},
      {C::Subtract, 78},    {C::Decimal, 65},     {C::Divide, 75},      {C::Equals, 81},      {C::NumpadEnter, 76},
      {C::RightShift, 60},  {C::RightControl, 62}, {C::RightAlt, 61},
      // Keys macOS has no virtual key code for.
      {C::Cancel, 0xFFFF},  {C::Pause, 0xFFFF},   {C::Kana, 0xFFFF},    {C::Hangul, 0xFFFF},  {C::Junja, 0xFFFF},
      {C::Final, 0xFFFF},   {C::Hanja, 0xFFFF},   {C::Kanji, 0xFFFF},   {C::Convert, 0xFFFF}, {C::Select, 0xFFFF},
      {C::Print, 0xFFFF},   {C::Execute, 0xFFFF}, {C::Insert, 0xFFFF},  {C::Sleep, 0xFFFF},   {C::Separator, 0xFFFF},
      {C::Scroll, 0xFFFF},  {C::Apps, 0xFFFF},
  };
  // Every named key is in the table once.
  ASSERT_EQ(rows.size(), static_cast<size_t>(C::Layout));
  Ravik r = Ravik::create();
  for (const auto& row : rows) {
    EXPECT_EQ(r.key_to_keycode(Key::named(row.code)), row.keycode) << "key " << static_cast<int>(row.code);
  }
}

// Raw codes get no range check, so 300 passes although layouts are only read up to 127. Raw 0xFFFF
// passes too, but it equals kNoKeycode, so key_up treats it as a key without a code.
TEST_F(RavikTest, RawKeysPassUnchanged) {
  Ravik r = Ravik::create();
  for (uint16_t raw : {0, 1, 58, 127, 300, 0xFFFE, 0xFFFF}) {
    EXPECT_EQ(r.key_to_keycode(Key::of_raw(raw)), raw);
  }
}

// Follows a key through the whole path: mapping, event creation from the combined-session source,
// stamping and posting. The user data of 100 is what lets an event tap recognise injected events.
TEST_F(RavikTest, KeyUpDeliversMarkedKeyUpEvent) {
  struct Row {
    Key key;
    uint16_t keycode;
  };
  // RWin has its own code, 54, while Windows shares 55 with Command. No input source is set, so
  // the layout key '1' gets 18 from the fallback table.
  const std::vector<Row> rows = {
      {Key::named(C::Option), 58}, {Key::named(C::Alt), 58},     {Key::named(C::Command), 55},
      {Key::named(C::Meta), 55},   {Key::named(C::Super), 55},   {Key::named(C::Windows), 55},
      {Key::named(C::RWin), 54},   {Key::of_raw(65), 65},        {Key::of_layout('1'), 18},
  };
  Capture capture;
  Ravik r = Ravik::create();
  for (const auto& row : rows) {
    // Emptied for each row, so that a count of one proves a single key-up makes exactly one event.
    sys::input::Simulator::instance().clear_delivered();
    r.key_up(row.key);
    const auto events = delivered();
    ASSERT_EQ(events.size(), 1u) << "keycode " << row.keycode;
    EXPECT_EQ(events[0].type, sys::input::kKeyUp);
    EXPECT_EQ(events[0].keycode, row.keycode);
    EXPECT_EQ(events[0].source_user_data, 100);
    EXPECT_EQ(sys::input::event_get_integer_field(&events[0], sys::input::kFieldSourceUserData), 100);
    EXPECT_EQ(events[0].source_state_id, sys::input::kCombinedSessionState);
  }
  EXPECT_TRUE(capture.find("", Level::Error).empty());
}

// The rows reach kNoKeycode by different ways: named keys without a code, a raw value equal to the
// marker, 'A', which is in neither the layout nor the table, and U+00E9 (233), which lies past the
// table's last character, 122.
TEST_F(RavikTest, UnmappableKeyIsReportedAndNothingDelivered) {
  set_source(Provider::CurrentKeyboard, "com.apple.keylayout.US", us_layout());
  const std::vector<Key> keys = {Key::named(C::Insert), Key::named(C::Pause), Key::named(C::Print),
                                 Key::of_raw(65535), Key::of_layout('A'), Key::of_layout(U'\u00e9')};
  Ravik r = Ravik::create();
  for (size_t i = 0; i < keys.size(); ++i) {
    // The rows share one throttled message, so without the step in time only the first would be
    // logged.
    next_window();
    Capture capture;
    r.key_up(keys[i]);
    EXPECT_TRUE(delivered().empty()) << "row " << i;
    // Filtered by level because the first character row also builds the keyboard map, which logs
    // an info line into the same capture.
    std::vector<pvk_common::log::Capture::Line> errors;
    for (const auto& l : capture.lines())
      if (l.level == Level::Error) errors.push_back(l);
    ASSERT_EQ(errors.size(), 1u) << "row " << i;
    EXPECT_EQ(errors[0].target, "ravik::macos::macos_impl");
    EXPECT_EQ(errors[0].message.rfind(kCannotMap, 0), 0u) << errors[0].message;
  }
}

// A character's place in the table is its value minus 39: the apostrophe is at index 0 and 'z'
// (122) at 83, the last of 84 entries. '&' (38) and '{' (123) test just outside both ends. Below
// 39 the unsigned subtraction would wrap to a huge index, so the range has to be checked before
// the table is read.
TEST_F(RavikTest, FallbackTable) {
  struct Row {
    char32_t c;
    uint16_t keycode;
  };
  const std::vector<Row> rows = {
      {'\'', 39}, {',', 43}, {'-', 27}, {'.', 47}, {'/', 44}, {';', 41}, {'=', 24}, {'[', 33}, {'\\', 42},
      {']', 30},  {'`', 50}, {'0', 29}, {'1', 18}, {'2', 19}, {'3', 20}, {'4', 21}, {'5', 23}, {'6', 22},
      {'7', 26},  {'8', 28}, {'9', 25}, {'a', 0},  {'b', 11}, {'c', 8},  {'d', 2},  {'e', 14}, {'f', 3},
      {'g', 5},   {'h', 4},  {'i', 34}, {'j', 38}, {'k', 40}, {'l', 37}, {'m', 46}, {'n', 45}, {'o', 31},
      {'p', 35},  {'q', 12}, {'r', 15}, {'s', 1},  {'t', 17}, {'u', 32}, {'v', 9},  {'w', 13}, {'x', 7},
      {'y', 16},  {'z', 6},
      // Inside the range without a key of their own, and outside the range.
      {'(', 0xFFFF}, {':', 0xFFFF}, {'A', 0xFFFF}, {'Z', 0xFFFF}, {'_', 0xFFFF}, {'&', 0xFFFF}, {'{', 0xFFFF},
      {' ', 0xFFFF}, {0, 0xFFFF}, {U'\u00e9', 0xFFFF}, {0x10FFFF, 0xFFFF},
  };
  Ravik r = Ravik::create();
  for (const auto& row : rows) {
    EXPECT_EQ(fallback_keycode(row.c), row.keycode) << "char " << static_cast<uint32_t>(row.c);
    // With no input source at all, every character comes from the table.
    EXPECT_EQ(r.char_to_keycode(row.c), row.keycode) << "char " << static_cast<uint32_t>(row.c);
  }
  // Proves the codes above came from the table alone, with no layout read on the way.
  EXPECT_EQ(translate_calls(), 0u);
}

// Guards the order of lookup: these characters are answered from the fixed table before the input
// source is consulted. The layout puts '1' on key 5, yet the result must be 18.
TEST_F(RavikTest, LayoutIndependentCharactersNeverAskTheLayout) {
  // A layout that puts these characters elsewhere: the fixed codes win anyway.
  set_source(Provider::CurrentKeyboard, "test.moved",
             layout_of({{5, u"1"}, {6, u"-"}, {7, u"."}, {8, u"/"}, {9, u"="}, {10, u"0"}, {11, u"9"}}));
  struct Row {
    char32_t c;
    uint16_t keycode;
  };
  const std::vector<Row> rows = {{'1', 18}, {'-', 27}, {'.', 47}, {'/', 44}, {'=', 24}, {'0', 29}, {'9', 25}};
  Ravik r = Ravik::create();
  for (const auto& row : rows) {
    EXPECT_EQ(r.char_to_keycode(row.c), row.keycode) << "char " << static_cast<uint32_t>(row.c);
  }
  EXPECT_EQ(translate_calls(), 0u);
  // Not even an empty map may be stored for the layout's id, as maps are never rebuilt and later
  // letters would then miss the layout.
  EXPECT_TRUE(r.keyboard_maps.empty());
}

// Covers how a key's text becomes a map entry. Only the first code point counts, and text that is
// not valid UTF-16 gives no entry at all, so the character is looked up in the fallback table
// instead.
TEST_F(RavikTest, CharactersFromTheLayout) {
  struct Row {
    const char* what;
    std::map<uint16_t, std::u16string> keys;
    char32_t c;
    uint16_t keycode;
  };
  // Expected codes mostly differ from the table's, to show which side answered. With "ab" on key
  // 4, 'a' gives 4 from the layout, but 'b' gives 11 from the table. A 'q' followed by a lone
  // surrogate on key 30 gives 12, the table's code, because the whole text is dropped.
  const std::vector<Row> rows = {
      {"letter elsewhere", {{12, u"a"}}, 'a', 12},
      {"upper case on a US-like layout", {{0, u"a"}, {1, u"s"}, {12, u"q"}}, 'A', 0xFFFF},
      {"later code wins", {{7, u"x"}, {20, u"x"}}, 'x', 20},
      {"later code wins, earlier given first", {{20, u"x"}, {7, u"x"}}, 'x', 20},
      {"first character of longer text", {{4, u"ab"}}, 'a', 4},
      {"second character of longer text is not mapped", {{4, u"ab"}}, 'b', 11},
      {"letter the layout lacks falls back", {{12, u"q"}}, 'a', 0},
      {"character outside the table", {{33, u"\u00e9"}}, U'\u00e9', 33},
      {"surrogate pair", {{3, u"\U0001F600"}}, U'\U0001F600', 3},
      {"lone high surrogate gives nothing", {{0, std::u16string(1, char16_t(0xD800))}}, 0xD800, 0xFFFF},
      {"text with a lone low surrogate gives nothing", {{30, std::u16string{u'q', char16_t(0xDC00)}}}, 'q', 12},
      {"high surrogate without its pair gives nothing", {{30, std::u16string{u'q', char16_t(0xD83D), u'z'}}}, 'q',
       12},
      {"two high surrogates give nothing",
       {{30, std::u16string{u'q', char16_t(0xD83D), char16_t(0xD83D)}}}, 'q', 12},
      {"keys from 128 on are not looked at", {{128, u"k"}, {200, u"k"}}, 'k', 40},
      {"key 127 is", {{127, u"k"}}, 'k', 127},
      {"key 0 is", {{0, u"k"}}, 'k', 0},
      {"only four units are read", {{9, u"abcd\u00e9"}}, 'a', 9},
  };
  for (const auto& row : rows) {
    sys::keyboard::Simulator::instance().reset();
    set_source(Provider::CurrentKeyboard, "test.layout", layout_of(row.keys));
    // A new injector for each row is essential: the rows share the id "test.layout", and an old
    // injector would answer from the map it built for the first row.
    Ravik r = Ravik::create();
    EXPECT_EQ(r.char_to_keycode(row.c), row.keycode) << row.what;
  }
}

// Code 12 can only come from the layout, as the fallback table has 'a' at 0. This ties character
// lookup to the event that key_up delivers.
TEST_F(RavikTest, KeyUpOfLayoutCharacter) {
  set_source(Provider::CurrentKeyboard, "test.layout", layout_of({{12, u"a"}}));
  Ravik r = Ravik::create();
  r.key_up(Key::of_layout('a'));
  const auto events = delivered();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].keycode, 12);
  EXPECT_EQ(events[0].source_user_data, 100);
}

// Pins the cache rule: the map is keyed by input source id alone, so the content of a layout
// matters only the first time its id is seen.
TEST_F(RavikTest, MapIsBuiltOncePerLayoutId) {
  auto layout = layout_of({{12, u"a"}, {0, u"q"}});
  set_source(Provider::CurrentKeyboard, "test.one", layout);
  Capture capture;
  Ravik r = Ravik::create();
  EXPECT_EQ(r.char_to_keycode('a'), 12);
  EXPECT_EQ(translate_calls(), 128u);
  EXPECT_EQ(r.char_to_keycode('q'), 0);
  // The layout has no 'z', so this is the table's code. A miss must not cause another round of
  // translations, which the unchanged count of 128 below confirms.
  EXPECT_EQ(r.char_to_keycode('z'), 6);
  EXPECT_EQ(r.char_to_keycode('a'), 12);
  EXPECT_EQ(translate_calls(), 128u);
  ASSERT_EQ(r.keyboard_maps.count("test.one"), 1u);
  EXPECT_EQ(r.keyboard_maps.at("test.one"), (std::map<char32_t, uint16_t>{{'a', 12}, {'q', 0}}));

  // The map is never refreshed: a changed layout under the same id is not read.
  set_source(Provider::CurrentKeyboard, "test.one", layout_of({{40, u"a"}}));
  // The layout now has 'a' on key 40, but the id is known, so the old 12 stands.
  EXPECT_EQ(r.char_to_keycode('a'), 12);
  EXPECT_EQ(translate_calls(), 128u);

  // Another id gets its own map.
  set_source(Provider::CurrentKeyboard, "test.two", layout_of({{40, u"a"}}));
  EXPECT_EQ(r.char_to_keycode('a'), 40);
  // Two maps of 128 translations each. The first map is kept beside the second, so switching back
  // to "test.one" needs no new reading.
  EXPECT_EQ(translate_calls(), 256u);
  EXPECT_EQ(r.keyboard_maps.size(), 2u);

  // Creating an injector can log the double-click interval at the same level, so only the map
  // lines are gathered. One line per id again shows one build per id.
  std::vector<std::string> infos;
  for (const auto& l : capture.lines())
    if (l.level == Level::Info && l.message.rfind("Create keyboard map", 0) == 0) infos.push_back(l.message);
  EXPECT_EQ(infos, (std::vector<std::string>{"Create keyboard map for test.one", "Create keyboard map for test.two"}));
}

// Calls the static builder without an injector, so nothing is cached. All 128 codes are asked for
// although the layout defines only a few, and a surrogate pair enters the map as one character.
TEST_F(RavikTest, CreateKeyboardMapDirectly) {
  const auto layout = layout_of({{7, u"x"}, {20, u"x"}, {1, u""}, {2, u"\U0001F600z"}});
  const auto map = Ravik::create_keyboard_map("test.direct", layout.get());
  EXPECT_EQ(map, (std::map<char32_t, uint16_t>{{'x', 20}, {U'\U0001F600', 2}}));
  EXPECT_EQ(translate_calls(), 128u);
}

// Sources are tried in a fixed order: current keyboard, current layout, ASCII-capable layout. The
// first one with layout data ends the search, even if its id is unusable or it lacks the
// character; both cases go to the fallback table, not to the next source.
TEST_F(RavikTest, InputSourceChoice) {
  // Each layout has 'a' on a different key, so the resulting code names the source that was
  // chosen: 10, 20 or 30, with 0 meaning the fallback table.
  const auto a10 = layout_of({{10, u"a"}});
  const auto a20 = layout_of({{20, u"a"}});
  const auto a30 = layout_of({{30, u"a"}});
  const auto no_a = layout_of({{1, u"z"}});
  struct Src {
    std::optional<std::string> id;
    std::shared_ptr<const sys::keyboard::Layout> layout;
  };
  struct Row {
    const char* what;
    std::optional<Src> keyboard, layout, ascii;
    uint16_t keycode;
    // Separates two results that both give code 0: no usable source (0 translations) and a chosen
    // layout without 'a' (128).
    size_t translations;
  };
  // The two sides of the length limit: an id of 254 bytes is accepted, one of 255 is not.
  const std::string id254(254, 'i');
  const std::string id255(255, 'i');
  const std::vector<Row> rows = {
      {"first provider wins", Src{"k", a10}, Src{"l", a20}, Src{"c", a30}, 10, 128},
      {"first without data: second", Src{"k", nullptr}, Src{"l", a20}, Src{"c", a30}, 20, 128},
      {"first missing: second", std::nullopt, Src{"l", a20}, Src{"c", a30}, 20, 128},
      {"only the third", std::nullopt, Src{"l", nullptr}, Src{"c", a30}, 30, 128},
      {"none at all: fallback", std::nullopt, std::nullopt, std::nullopt, 0, 0},
      {"none with data: fallback", Src{"k", nullptr}, Src{"l", nullptr}, Src{"c", nullptr}, 0, 0},
      // A source with data but no usable id ends the search.
      {"second lacks an id: fallback", Src{"k", nullptr}, Src{std::nullopt, a20}, Src{"c", a30}, 0, 0},
      {"id too long: fallback", Src{id255, a10}, Src{"l", a20}, std::nullopt, 0, 0},
      {"longest id that fits", Src{id254, a10}, Src{"l", a20}, std::nullopt, 10, 128},
      {"id not UTF-8: fallback", Src{std::string("k\xff"), a10}, Src{"l", a20}, std::nullopt, 0, 0},
      {"id with a surrogate: fallback", Src{std::string("\xed\xa0\x80"), a10}, std::nullopt, std::nullopt, 0, 0},
      {"id with an overlong form: fallback", Src{std::string("\xc0\xaf"), a10}, std::nullopt, std::nullopt, 0, 0},
      {"id in UTF-8", Src{"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", a10}, std::nullopt, std::nullopt, 10, 128},
      // A layout without the character does not send the search on: fallback.
      {"chosen layout lacks it", Src{"k", no_a}, Src{"l", a20}, std::nullopt, 0, 128},
  };
  for (const auto& row : rows) {
    sys::keyboard::Simulator::instance().reset();
    // An absent row entry removes the provider altogether, unlike a source that is present but has
    // no id or no data.
    auto put = [](Provider p, const std::optional<Src>& s) {
      sys::keyboard::Simulator::instance().set_source(
          p, s ? std::optional(sys::keyboard::SimSource{s->id, s->layout}) : std::nullopt);
    };
    put(Provider::CurrentKeyboard, row.keyboard);
    put(Provider::CurrentKeyboardLayout, row.layout);
    put(Provider::CurrentAsciiCapableKeyboardLayout, row.ascii);
    // Ids such as "k" come back in several rows with other layouts, so a reused injector would
    // answer from a stale map.
    Ravik r = Ravik::create();
    EXPECT_EQ(r.char_to_keycode('a'), row.keycode) << row.what;
    EXPECT_EQ(translate_calls(), row.translations) << row.what;
  }
}

// The injector's flags replace those the event was created with, except when ignore_flags is set,
// or when the key code is 103 (F11) and the flags are 0. For F10 with flags 0 the event's 0x100 is
// thus overwritten with 0, while F11 keeps it.
TEST_F(RavikTest, FlagsOfPostedEvents) {
  struct Row {
    Key key;
    uint64_t flags;
    bool ignore_flags;
    // What a new event carries before stamping. It is nonzero so that "left alone" and "set to 0"
    // can be told apart.
    uint64_t source_flags;
    uint64_t expected;
  };
  const std::vector<Row> rows = {
      {Key::named(C::F11), 0, false, 0x100, 0x100},             // F11 keeps its own flags
      {Key::named(C::F11), 0x20000, false, 0x100, 0x20000},     // unless modifiers are set
      {Key::of_raw(103), 0, false, 0x100, 0x100},               // by key code, not by name
      {Key::named(C::F10), 0, false, 0x100, 0},                 // any other key gets the flags
      {Key::named(C::F12), 0, false, 0x100, 0},                 //
      {Key::named(C::Alt), 0x80000, false, 0x100, 0x80000},     //
      {Key::named(C::Shift), 0x20000, true, 0x100, 0x100},      // ignored flags: left as created
      {Key::named(C::F11), 0x20000, true, 0x100, 0x100},        //
  };
  for (const auto& row : rows) {
    sys::input::Simulator::instance().reset();
    sys::input::Simulator::instance().set_source_flags(row.source_flags);
    Ravik r = Ravik::create();
    r.flags = row.flags;
    r.ignore_flags = row.ignore_flags;
    r.key_up(row.key);
    const auto events = delivered();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].flags, row.expected) << "keycode " << events[0].keycode << " flags " << row.flags;
    // The mark does not depend on the flags rule: it is stamped even when the flags are ignored.
    EXPECT_EQ(events[0].source_user_data, 100);
  }
}

// Stamps an event the test made itself. It stays a key-down, so post_event does not tie its
// callers to key-up.
TEST_F(RavikTest, PostEventMarksAndPosts) {
  Ravik r = Ravik::create();
  r.flags = 0x40;
  auto* e = sys::input::keyboard_event_create(r.event_source, 7, true);
  ASSERT_NE(e, nullptr);
  // post_event releases the event, so e must not be used or released after this call.
  r.post_event(e, 7);
  const auto events = delivered();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, sys::input::kKeyDown);
  EXPECT_EQ(events[0].flags, 0x40u);
  EXPECT_EQ(events[0].source_user_data, 100);
}

// The source is checked before an event is created, so when both fail only the source is reported.
// Each failure ends in one error line and no event.
TEST_F(RavikTest, InjectionFailures) {
  struct Row {
    bool fail_source;
    bool fail_event;
    const char* message;
  };
  const std::vector<Row> rows = {{true, false, kNoSource}, {false, true, kNoEvent}, {true, true, kNoSource}};
  for (const auto& row : rows) {
    // The first and third rows log the same message, and the third would be held back without a
    // new window.
    next_window();
    sys::input::Simulator::instance().reset();
    // Has to come after the reset, which would clear it, and before create(), the only point where
    // the source is made.
    sys::input::Simulator::instance().fail_event_source_creation(row.fail_source);
    Ravik r = Ravik::create();
    EXPECT_EQ(r.event_source == nullptr, row.fail_source);
    sys::input::Simulator::instance().fail_keyboard_event_creation(row.fail_event);
    // Opened after creation, so the single line expected below counts what key_up logs and nothing
    // from create().
    Capture capture;
    r.key_up(Key::named(C::Alt));
    EXPECT_TRUE(delivered().empty());
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << row.message;
    EXPECT_EQ(lines[0].level, Level::Error);
    EXPECT_EQ(lines[0].target, "ravik::macos::macos_impl");
    EXPECT_EQ(lines[0].message.rfind(row.message, 0), 0u) << lines[0].message;
  }
}

// Traces the throttle at one call site: a failure at 0 ms is logged, one at 4999 ms is only
// counted, and one at 5000 ms is logged as "(x2)", for itself and the one held back. The failure
// at 6000 ms is silent again.
TEST_F(RavikTest, FailuresAreThrottledPerMessage) {
  struct Row {
    const char* message;
    std::function<void(Ravik&)> fail;
  };
  const std::vector<Row> rows = {
      {kCannotMap, [](Ravik& r) { r.key_up(Key::named(C::Insert)); }},
      {kNoSource,
       [](Ravik& r) {
         // The pointer is taken out and put back, so r still owns its source; the next row needs
         // it, or it would report the missing source instead of the missing event.
         sys::input::EventSource* s = std::exchange(r.event_source, nullptr);
         r.key_up(Key::named(C::Alt));
         r.event_source = s;
       }},
      {kNoEvent,
       [](Ravik& r) {
         sys::input::Simulator::instance().fail_keyboard_event_creation(true);
         // Alt has a code, so the lookup succeeds and the failure comes from event creation.
         r.key_up(Key::named(C::Alt));
         sys::input::Simulator::instance().fail_keyboard_event_creation(false);
       }},
  };
  Ravik r = Ravik::create();
  for (const auto& row : rows) {
    // Settle whatever the call site counted before.
    next_window();
    // This first failure carries away any count left by earlier tests. After another window the
    // next line starts clean, which is what allows exact comparison instead of prefixes.
    row.fail(r);
    next_window();

    Capture capture;
    row.fail(r);
    g_now += 4999ms;
    row.fail(r);
    EXPECT_EQ(capture.find("", Level::Error), std::vector<std::string>{row.message});
    g_now += 1ms;  // five seconds after the line
    row.fail(r);
    // Only one second after the last line, so this failure must add nothing to the capture.
    g_now += 1s;
    row.fail(r);
    EXPECT_EQ(capture.find("", Level::Error),
              (std::vector<std::string>{row.message, std::string(row.message) + " (x2)"}));
  }
  EXPECT_TRUE(delivered().empty());
}

// The clock stands still here, so three lines can only appear if each message has its own
// throttle. With a shared one, the second and third would be swallowed.
TEST_F(RavikTest, EachFailureHasItsOwnThrottle) {
  Ravik r = Ravik::create();
  Capture capture;
  // Three different failures within a second: each one has its line.
  r.key_up(Key::named(C::Insert));
  sys::input::Simulator::instance().fail_keyboard_event_creation(true);
  r.key_up(Key::named(C::Alt));
  // Released by hand with the member set to null in the same step, so that the injector no longer
  // holds a source that is gone. Event creation still fails, yet the missing source is now what
  // gets reported.
  sys::input::event_source_release(std::exchange(r.event_source, nullptr));
  r.key_up(Key::named(C::Alt));
  const auto errors = capture.find("", Level::Error);
  ASSERT_EQ(errors.size(), 3u);
  // Earlier tests may have left occurrences behind, counted in a suffix.
  EXPECT_EQ(errors[0].rfind(kCannotMap, 0), 0u) << errors[0];
  EXPECT_EQ(errors[1].rfind(kNoEvent, 0), 0u) << errors[1];
  EXPECT_EQ(errors[2].rfind(kNoSource, 0), 0u) << errors[2];
}

// Seconds become whole milliseconds by truncation: 1.2345 s is 1234.5 ms and gives 1234. 5e6 s
// would be 5,000,000,000 ms and is held at the 32-bit maximum. A missing, zero or negative
// interval leaves the default of 500 and logs nothing, but a tiny positive one such as 0.0004 s
// counts as valid and gives 0.
TEST_F(RavikTest, DoubleClickInterval) {
  struct Row {
    std::optional<double> seconds;
    uint32_t ms;
    std::optional<std::string> info;
  };
  const std::vector<Row> rows = {
      {0.25, 250, "double click interval: 250ms"},
      {0.5, 500, "double click interval: 500ms"},
      {1.2345, 1234, "double click interval: 1234ms"},  // truncated
      {0.0004, 0, "double click interval: 0ms"},
      {5e6, 4294967295u, "double click interval: 4294967295ms"},  // clamped
      {std::nullopt, 500, std::nullopt},
      {0.0, 500, std::nullopt},
      {-1.0, 500, std::nullopt},
  };
  for (const auto& row : rows) {
    // Set before create(), which reads the interval once; a later change would not reach the
    // injector.
    sys::keyboard::Simulator::instance().set_double_click_interval(row.seconds);
    Capture capture;
    Ravik r = Ravik::create();
    EXPECT_EQ(r.double_click_interval_ms, row.ms);
    const auto infos = capture.find("double click interval", Level::Info);
    EXPECT_EQ(infos, row.info ? std::vector<std::string>{*row.info} : std::vector<std::string>{});
  }
}

TEST_F(RavikTest, FreshInjectorState) {
  Ravik r = Ravik::create();
  EXPECT_NE(r.event_source, nullptr);
  EXPECT_TRUE(r.keyboard_maps.empty());
  EXPECT_EQ(r.flags, 0u);
  EXPECT_FALSE(r.ignore_flags);
  EXPECT_EQ(r.double_click_interval_ms, 500u);
}

// The source has exactly one owner. Moving must null the old pointer, or two injectors would hold
// the same source.
TEST_F(RavikTest, MovedInjectorKeepsItsSource) {
  Ravik a = Ravik::create();
  sys::input::EventSource* source = a.event_source;
  Ravik b(std::move(a));
  EXPECT_EQ(b.event_source, source);
  // The moved-from injector has given up its source.
  EXPECT_EQ(a.event_source, nullptr);  // NOLINT(bugprone-use-after-move)
  // c starts with a source of its own, so the assignment is tested on a target that already holds
  // one, unlike the move construction above.
  Ravik c = Ravik::create();
  c = std::move(b);
  EXPECT_EQ(c.event_source, source);
  c.key_up(Key::named(C::Tab));
  ASSERT_EQ(delivered().size(), 1u);
  EXPECT_EQ(delivered()[0].keycode, 48);
}

using RavikDeathTest = RavikTest;

// In the threadsafe style the child process runs the test afresh instead of continuing from a
// fork. The exception is armed inside the death statement, so it takes effect in the child only
// and the parent's simulator needs no cleaning up.
TEST_F(RavikDeathTest, PlatformExceptionStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    std::optional<std::string> description;
    const char* expected;
  };
  // The expected text is matched against what the dying process writes to stderr. An exception
  // without a description must still leave a readable message.
  const std::vector<Row> rows = {
      {"NSInternalInconsistencyException: no window server", "NSInternalInconsistencyException: no window server"},
      {std::nullopt, "Uncaught exception nil"},
  };
  for (const auto& row : rows) {
    EXPECT_DEATH(
        {
          sys::keyboard::Simulator::instance().throw_on_double_click_interval(row.description);
          (void)Ravik::create();
        },
        row.expected);
  }
}

}  // namespace
}  // namespace ravik::macos
