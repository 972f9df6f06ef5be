/*
 * Checks the JSON reader and writer and the UTF-8 validation, mostly through tables of input and
 * expected result. The reader is driven both step by step, through strings, numbers, members and
 * skipped values, and as a whole through parse_text, which builds a BufferedValue. Many checks
 * pair a call with at_end(), since a reader may accept a valid start and leave the rest unread.
 * The writers append to a string whose exact text is compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/json/reader.h"
#include "libs/pvk_common/json/value.h"
#include "libs/pvk_common/json/writer.h"

namespace pvk_common::json {
namespace {

// The valid rows sit at the edges of the permitted ranges and the invalid ones just beyond: ED 9F
// BF is U+D7FF and passes, while ED A0 80 would be U+D800 and fails.
TEST(Utf8, ValidationTable) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii text that is longer than eight bytes", true},
      {"\xC3\xA9", true},                  // é
      {"\xE2\x82\xAC", true},              // €
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
      {"\xED\x9F\xBF", true},              // U+D7FF, just below the surrogates
      {"\xC0\x80", false},                 // overlong NUL
      {"\xC1\xBF", false},                 // overlong
      {"\xE0\x80\xAF", false},             // overlong '/'
      {"\xF0\x80\x80\xAF", false},         // overlong
      {"\xED\xA0\x80", false},             // U+D800 surrogate
      {"\xED\xBF\xBF", false},             // U+DFFF surrogate
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x82", false},                 // truncated
      {"abcdefgh\xF0\x9F\x98", false},     // truncated after the fast path
      {"\x80", false},                     // lone continuation
      {"\xC3\x28", false},                 // bad continuation
      {"\xFF", false},
  };
  // PrintToString escapes the bytes, so a failure message stays readable for input that is not
  // valid text.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Reader, StringsRejectInvalidUtf8AndRawControls) {
  struct Case {
    std::string text;
    bool ok;
    std::string value;
  } cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", true, "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC\ud83d\ude00")", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {R"("\ud83d")", false, ""},          // lone high surrogate
      {R"("\ude00")", false, ""},          // lone low surrogate
      {R"("\ud83d\u0041")", false, ""},
      {R"("\x")", false, ""},
      {R"("\u12")", false, ""},
      {"\"a\x01\"", false, ""},            // raw control character
      {"\"a\tb\"", false, ""},
      {"\"\xC0\x80\"", false, ""},
      {"\"\xED\xA0\x80\"", false, ""},
      {"\"abc", false, ""},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    std::string s;
    EXPECT_EQ(r.read_string(s), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(s, c.value);
    }
  }
  // With allow_control the raw 0x01 and tab are kept as they are, though the same bytes are
  // refused by default in the table above.
  Reader lenient("\"a\x01\tb\"");
  std::string s;
  EXPECT_TRUE(lenient.read_string(s, /*allow_control=*/true));
  EXPECT_EQ(s, "a\x01\tb");
}

// Strings are scanned several bytes at a time: every byte that needs a look of
// its own must be found wherever it falls within or across those blocks, and
// in the bytes left over at the end of the text.
TEST(Reader, StringBytesAreCheckedAtEveryOffset) {
  struct Case {
    std::string inner;       // placed after the padding, before the tail
    bool ok;                 // when the reader checks UTF-8
    bool ok_unchecked;       // when the caller checked the text beforehand
    std::string value;       // of `inner`, when accepted
  } cases[] = {
      {std::string(1, '\0'), false, false, ""},
      {"\x1F", false, false, ""},
      {"\x7F", true, true, "\x7F"},
      {" ", true, true, " "},
      {R"(\n)", true, true, "\n"},
      {R"(\")", true, true, "\""},
      {R"(\u0041)", true, true, "A"},
      {R"(\q)", false, false, ""},
      {"\xC3\xA9", true, true, "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, true, "\xF0\x9F\x98\x80"},
      {"\xC0\x80", false, true, "\xC0\x80"},
      {"\x80", false, true, "\x80"},
      {"\xED\xA0\x80", false, true, "\xED\xA0\x80"},
  };
  for (const auto& c : cases) {
    // Paddings of 0 to 39 put the byte at every position within blocks of 8, 16 or 32 bytes; the
    // tails decide whether it is met in a full block or among the leftover bytes.
    for (size_t pad = 0; pad < 40; ++pad) {
      for (size_t tail : {size_t(0), size_t(3), size_t(9)}) {
        const std::string before(pad, 'a'), after(tail, 'b');
        std::string text = "\"";
        text.append(before).append(c.inner).append(after).push_back('"');
        for (bool checked : {true, false}) {
          // Turning the UTF-8 check off lets malformed bytes through unchanged, but raw control
          // characters and unknown escapes are still refused.
          const bool ok = checked ? c.ok : c.ok_unchecked;
          Reader r(text, 128, checked);
          std::string s;
          EXPECT_EQ(r.read_string(s), ok) << testing::PrintToString(text) << " checked=" << checked;
          if (ok) {
            EXPECT_EQ(s, before + c.value + after) << testing::PrintToString(text);
          }
          // Skipping must accept exactly the strings that reading accepts. It needs a reader of
          // its own, because the first has already moved past the text; at_end() confirms that the
          // skip stopped just after the closing quote.
          Reader skipping(text, 128, checked);
          EXPECT_EQ(skipping.skip_value() && skipping.at_end(), ok) << testing::PrintToString(text);
        }
      }
    }
  }
  // A quote ends the string wherever it falls; a text without one is refused.
  for (size_t pad = 0; pad < 40; ++pad) {
    std::string unterminated = "\"";
    unterminated.append(pad, 'a');
    // The 'x' behind the quote shows that the reader stops right after the string and consumes
    // nothing more.
    const std::string closed = unterminated + "\"x";
    Reader r(closed);
    std::string s;
    EXPECT_TRUE(r.read_string(s));
    EXPECT_EQ(s, std::string(pad, 'a'));
    EXPECT_EQ(r.peek(), 'x');
    Reader open(unterminated);
    EXPECT_FALSE(open.read_string(s));
  }
}

// Integers without a sign are U64 and negative ones I64. A value outside those ranges, or one with
// a fraction or exponent, becomes F64. "-0" is F64 as well, since an integer cannot keep the sign
// of zero. Overflow gives infinity and underflow gives zero; neither is an error. "0.0001e-320" is
// 1e-324, less than half the smallest double (about 4.9e-324), so it rounds to 0.
TEST(Reader, NumberClassification) {
  struct Case {
    const char* text;
    NumKind kind;
    double f;  // for F64
  } cases[] = {
      {"0", NumKind::U64, 0},
      {"18446744073709551615", NumKind::U64, 0},
      {"-1", NumKind::I64, 0},
      {"-9223372036854775808", NumKind::I64, 0},
      {"-0", NumKind::F64, -0.0},
      {"1.0", NumKind::F64, 1.0},
      {"1e0", NumKind::F64, 1.0},
      {"1E+2", NumKind::F64, 100.0},
      {"18446744073709551616", NumKind::F64, 18446744073709551616.0},
      {"-9223372036854775809", NumKind::F64, -9223372036854775809.0},
      {"1e400", NumKind::F64, std::numeric_limits<double>::infinity()},
      {"-1e400", NumKind::F64, -std::numeric_limits<double>::infinity()},
      {"1e-400", NumKind::F64, 0.0},
      {"-1e-400", NumKind::F64, -0.0},
      {"0.000001e400", NumKind::F64, std::numeric_limits<double>::infinity()},
      {"0.0001e-320", NumKind::F64, 0.0},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    Number n;
    ASSERT_TRUE(r.read_number(n)) << c.text;
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(n.kind, c.kind) << c.text;
    if (c.kind == NumKind::F64) {
      EXPECT_EQ(n.f, c.f) << c.text;
      // -0.0 == 0.0 holds, so the comparison above cannot tell the two apart and the sign needs
      // its own check.
      EXPECT_EQ(std::signbit(n.f), std::signbit(c.f)) << c.text;
    }
  }
  Reader r1("18446744073709551615"), r2("-9223372036854775808");
  Number n;
  ASSERT_TRUE(r1.read_number(n));
  EXPECT_EQ(n.u, UINT64_MAX);
  ASSERT_TRUE(r2.read_number(n));
  EXPECT_EQ(n.i, INT64_MIN);

  for (const char* bad : {"01", "-01", "1.", ".5", "+1", "1e", "1e+", "-", "--1", "0x10", "NaN", "Infinity"}) {
    Reader r(bad);
    Number m;
    // Reading alone may succeed on a valid start, such as the "0" of "0x10"; the text counts as
    // refused when anything is left over.
    bool ok = r.read_number(m) && r.at_end();
    EXPECT_FALSE(ok) << bad;
  }
}

// Values beyond the float range become infinity, and values too small for it become zero; 1e-50
// lies below the smallest float, about 1.4e-45. The sign survives in both directions.
TEST(Reader, FloatNarrowing) {
  EXPECT_TRUE(std::isinf(parse_float("1e40")));
  EXPECT_TRUE(std::isinf(narrow_to_float(1e40)));
  EXPECT_LT(narrow_to_float(-1e40), 0);
  EXPECT_EQ(narrow_to_float(3.4028234663852886e38), std::numeric_limits<float>::max());
  EXPECT_EQ(parse_float("1.5"), 1.5f);
  EXPECT_EQ(parse_float("1e-50"), 0.0f);
  EXPECT_TRUE(std::signbit(parse_float("-1e-50")));
  EXPECT_EQ(parse_float("0.1"), 0.1f);  // nearest float, not the double narrowed twice
}

TEST(Reader, NestingBudget) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  for (int depth : {1, 126, 127, 128, 200}) {
    BufferedValue v;
    // A budget of 128 allows 127 nested arrays and refuses the 128th; in the same way the budget
    // of 4 below allows 3.
    EXPECT_EQ(parse_text(nested(depth), v, 128), depth <= 127) << depth;
  }
  // A caller with a smaller budget.
  BufferedValue v;
  EXPECT_TRUE(parse_text(nested(3), v, 4));
  EXPECT_FALSE(parse_text(nested(4), v, 4));
}

TEST(Reader, SkipsDeepValuesWithoutBudgetOrRecursion) {
  // One stack frame for each level would exhaust the stack at this depth, so the test passes only
  // if skipping keeps its state in another way.
  const int depth = 1000000;
  std::string deep = R"({"a":1,"skip":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"b":{"x":[{}]}})";
  // The budget of 2 is far below the depth of the skipped value, which shows that skip_value does
  // not draw on it.
  Reader r(deep, 2);
  ASSERT_TRUE(r.open_object());
  bool first = true;
  std::string_view key;
  int members = 0;
  while (true) {
    // Zero marks the end of the object and a negative result an error, which stops the test here.
    int n = r.next_member(first, key);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    ++members;
    // The member's value has to be consumed before next_member can go on to the following key.
    ASSERT_TRUE(r.skip_value()) << key;
  }
  EXPECT_EQ(members, 3);
  EXPECT_TRUE(r.at_end());

  for (const char* bad : {"[1,]", "[1 2]", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "[", "{\"a\":1]", "[}", "tru",
                          "nul", "\"\\q\"", "{1:2}", "[01]"}) {
    Reader b(bad);
    EXPECT_FALSE(b.skip_value() && b.at_end()) << bad;
  }
  // A NUL is not the end of the text.
  using namespace std::string_literals;
  // The `s` suffix keeps the embedded NULs: "[]\0"s has three characters, whereas a string made
  // from a plain literal would end at the first NUL and look valid.
  for (const std::string& bad : {"[]\0"s, "{}\0garbage"s, "[1] \0 "s, "\0[]"s}) {
    Reader b(bad);
    EXPECT_FALSE(b.skip_value() && b.at_end()) << bad.size();
  }
  for (const char* good : {"[]", "{}", "[[],{}]", "{\"a\":[1,-2.5e3,true,false,null,\"x\"]}", " \t\r\n[ 1 , 2 ] "}) {
    Reader g(good);
    EXPECT_TRUE(g.skip_value() && g.at_end()) << good;
  }
}

// By default a repeated key is kept as a second entry, so "b" appears at positions 0 and 2.
// LastWins leaves one entry, and Reject makes the parse fail.
TEST(BufferedValue, KeepsOrderAndRepeatsOrAppliesPolicy) {
  const char* text = R"({"b":1,"a":[true,null,"s",-1,1.5],"b":2})";
  BufferedValue v;
  ASSERT_TRUE(parse_text(text, v, 128));
  ASSERT_EQ(v.kind, BufferedValue::Kind::Map);
  ASSERT_EQ(v.map.size(), 3u);
  EXPECT_EQ(v.map[0].first, "b");
  EXPECT_EQ(v.map[1].first, "a");
  EXPECT_EQ(v.map[2].second.u, 2u);
  const auto& seq = v.map[1].second.seq;
  ASSERT_EQ(seq.size(), 5u);
  EXPECT_EQ(seq[0].kind, BufferedValue::Kind::Bool);
  EXPECT_EQ(seq[1].kind, BufferedValue::Kind::Null);
  EXPECT_EQ(seq[2].s, "s");
  EXPECT_EQ(seq[3].i, -1);
  EXPECT_EQ(seq[4].f, 1.5);

  BufferedValue last;
  ASSERT_TRUE(parse_text(text, last, 128, Duplicates::LastWins));
  ASSERT_EQ(last.map.size(), 2u);
  // With LastWins the key keeps the place of its first appearance but takes the later value: "b"
  // stays at index 0 and holds 2.
  EXPECT_EQ(last.map[0].first, "b");
  EXPECT_EQ(last.map[0].second.u, 2u);
  BufferedValue rej;
  EXPECT_FALSE(parse_text(text, rej, 128, Duplicates::Reject));
  EXPECT_FALSE(parse_text("[1] x", rej, 128));
  EXPECT_FALSE(parse_text("\xEF\xBB\xBF[1]", rej, 128));  // byte-order mark
}

TEST(Writer, StringEscaping) {
  std::string out;
  write_string(out, "q\"b\\t\t\x01/\xC3\xA9\x7F\b\f\n\r\x1F");
  EXPECT_EQ(out, "\"q\\\"b\\\\t\\t\\u0001/\xC3\xA9\x7F\\b\\f\\n\\r\\u001f\"");
  out.clear();
  write_string(out, "");
  EXPECT_EQ(out, "\"\"");
}

// Whole numbers in plain notation get ".0", so they still read back as floats. The table fixes the
// upper switch to an exponent: 1e12 is written out and 1e13 is not. NaN and the infinities have no
// JSON form and become null.
TEST(Writer, Float32Layout) {
  struct Case {
    float v;
    const char* text;
  } cases[] = {
      {1.0f, "1.0"},          {-0.0f, "-0.0"},     {0.0f, "0.0"},       {0.5f, "0.5"},
      {1e20f, "1e20"},        {0.0001f, "0.0001"}, {1e-7f, "1e-7"},     {1e13f, "1e13"},
      {1e12f, "1000000000000.0"}, {100.0f, "100.0"}, {1.5f, "1.5"},     {123.456f, "123.456"},
      {1.5e-7f, "1.5e-7"},    {0.1f, "0.1"},       {0.00001f, "0.00001"}, {-2.5f, "-2.5"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_f32(out, c.v);
    EXPECT_EQ(out, c.text) << c.v;
  }
}

// Doubles stay in plain notation for longer than floats: 1e15 is written out and 1e16 is not. At
// the small end 1e-5 is plain and 1e-6 takes an exponent.
TEST(Writer, Float64Layout) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1000.0, "1000.0"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1e-5, "0.00001"}, {1e-6, "1e-6"},
      {-0.0, "-0.0"},     {0.1, "0.1"},                 {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"}, {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_f64(out, c.v);
    EXPECT_EQ(out, c.text) << c.v;
  }
}

TEST(Writer, IntegersAndLiterals) {
  std::string out;
  // The magnitude of INT64_MIN, 9223372036854775808, does not fit an int64_t, so a writer that
  // simply negated its argument would fail here.
  write_i64(out, INT64_MIN);
  out += ',';
  write_u64(out, UINT64_MAX);
  out += ',';
  write_i64(out, 0);
  out += ',';
  write_bool(out, true);
  out += ',';
  write_null(out);
  EXPECT_EQ(out, "-9223372036854775808,18446744073709551615,0,true,null");
}

}  // namespace
}  // namespace pvk_common::json
