/*
 * Runs the UTF-8 helpers over small tables of byte strings and compares results exactly. Some
 * malformed inputs recur, so the helpers' views of them can be compared: E2 82 has a valid prefix
 * of 0, is reported as incomplete from index 0, and turns into a single replacement.
 */
#include "libs/pvk_common/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

TEST(Utf8, ValidPrefixTable) {
  struct Case {
    // A std::string, not a char pointer, so that the case with an embedded NUL keeps its length of
    // 3.
    std::string text;
    size_t prefix;
  } cases[] = {
      {"", 0},
      {"plain ascii text, long enough for the fast path", 47},
      {"\xC3\xA9", 2},                 // é
      {"\xE2\x82\xAC", 3},             // €
      {"\xF0\x9F\x98\x80", 4},         // emoji
      {"\xF4\x8F\xBF\xBF", 4},         // U+10FFFF
      {"a\xC0\xAF", 1},                // overlong "/"
      {"\xE0\x80\xAF", 0},             // overlong three-byte
      {"\xF0\x80\x80\xAF", 0},         // overlong four-byte
      {"ab\xED\xA0\x80", 2},           // surrogate U+D800
      {"\xF4\x90\x80\x80", 0},         // above U+10FFFF
      {"\xE2\x82", 0},                 // truncated
      {"xyz\xF0\x9F\x98", 3},          // truncated at end
      {"\x80", 0},                     // lone continuation
      {"\xFF", 0},
      {std::string("a\0b", 3), 3},     // NUL is valid UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pvk_common::utf8_valid_prefix(c.text), c.prefix) << c.text;
    // Prefix 0 alone does not mean invalid: the empty text has prefix 0 and size 0 and is valid,
    // while a lone FF has size 1 and is not.
    EXPECT_EQ(pvk_common::is_valid_utf8(c.text), c.prefix == c.text.size());
  }
}

namespace pvk_common {
namespace {

TEST(Utf8Prefix, NeverEndsInsideACharacter) {
  const struct {
    std::string text;
    size_t max;
    std::string prefix;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"a\xC3\xA9", 2, "a"},              // é cut after its first byte
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xF0\x9F\x98\x80z", 3, ""},      // a four-byte character cut short
      {"\x80\x80\x80", 2, ""},            // continuation bytes only
  };
  // For the four-byte character with a limit of 3, the cut backs over 80, 98 and 9F to the lead
  // byte at 0, leaving nothing.
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.max), c.prefix) << c.max;
}

// Texts as Rust's String::from_utf8 error reports them.
TEST(Utf8ErrorText, ValidUpToAndErrorLength) {
  struct Case {
    std::string in, text;
  };
  // Literals are split where a hex digit follows an escape: the c after \xFF would otherwise be
  // read as part of the escape.
  const std::vector<Case> cases = {
      {"abc", ""},
      {"ab\xFF" "c", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"x\xE2\x82" "y", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_error_text(c.in), c.text) << c.in;
}

TEST(UnicodeWords, SplitsAtAnyWhiteSpace) {
  // Leading, trailing and repeated spaces must yield no empty words; U+2003 and U+00A0 separate
  // words just as the tab does.
  EXPECT_EQ(unicode_words("  alice\tconsole\xE2\x80\x83" "Dec\xC2\xA0" "16 "),
            (std::vector<std::string>{"alice", "console", "Dec", "16"}));
  EXPECT_TRUE(unicode_words(" \t\xE3\x80\x80").empty());
}


// In E0 80 80 the first 80 is below the A0 that E0 demands, so E0 is replaced alone and each 80
// then counts as its own malformed byte, giving three replacements.
TEST(Utf8Lossy, ReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},               // truncated 3-byte sequence: one replacement
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}


}  // namespace
}  // namespace pvk_common
