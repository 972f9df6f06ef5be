// Strict JSON pull reader (RFC 8259) over a text held elsewhere.
//
// One reader serves every JSON text of the system. Callers walk the text token by
// token and build their records directly; a nesting budget bounds the arrays and
// objects that a caller opens, while values that nothing reads are skipped without
// recursion and without using the budget. Whitespace is space, tab, line feed and
// carriage return only; no comments, no trailing commas.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pvk_common::json {

namespace detail {

// Strings are scanned sixteen bytes at a time where the processor has SSE2,
// else eight at a time in a word: one test finds whether any byte needs a look
// of its own (quote, backslash, control byte and, when asked, a byte of a
// multi-byte character).
inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighBits = 0x8080808080808080ull;

// The high bit of each byte of `w` below `n` (1 <= n <= 128). Borrows can flag
// bytes above a flagged one, never below it: the lowest flag is exact.
constexpr uint64_t bytes_below(uint64_t w, uint8_t n) { return (w - kOnes * n) & ~w & kHighBits; }
constexpr uint64_t bytes_equal(uint64_t w, char c) { return bytes_below(w ^ (kOnes * uint8_t(c)), 1); }

// Length of the run at the start of [p, end) of bytes that need no look of
// their own: no '"', no '\\', nothing below 0x20 and, with `stop_non_ascii`,
// nothing above 0x7F.
inline size_t plain_run(const char* p, const char* end, bool stop_non_ascii) {
  const char* const start = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A byte is a control byte when the smaller of it and 0x1F is itself.
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(x, below_space), x));
    unsigned mask = unsigned(_mm_movemask_epi8(hit));
    if (stop_non_ascii) mask |= unsigned(_mm_movemask_epi8(x));
    if (mask) return size_t(p - start) + size_t(std::countr_zero(mask));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t special = bytes_equal(w, '"') | bytes_equal(w, '\\') | bytes_below(w, 0x20);
    if (stop_non_ascii) special |= w & kHighBits;
    if (special) {
      if constexpr (std::endian::native == std::endian::little)
        return size_t(p - start) + size_t(std::countr_zero(special) / 8);
      break;  // the byte loop below finds it
    }
    p += 8;
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (stop_non_ascii && c >= 0x80)) break;
  }
  return size_t(p - start);
}

}  // namespace detail

// How a JSON number is held: integers written without fraction or exponent that
// fit 64 bits are U64 (0 and up) or I64 (negative); every other number (a fraction,
// an exponent, -0, or an integer beyond both 64-bit ranges) is F64.
enum class NumKind : uint8_t { U64, I64, F64 };

struct Number {
  NumKind kind = NumKind::U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string_view text;  // the number as written
};

// The text of a number parsed to the nearest double: beyond the double range an
// infinity of the number's sign, below it a zero of that sign.
double parse_double(std::string_view text);
// The same to the nearest float.
float parse_float(std::string_view text);
// Narrows a double to the nearest float; beyond the float range an infinity.
float narrow_to_float(double d);

class Reader {
 public:
  // `budget`: how many arrays and objects may be open at once, plus one; opening
  // one while a single unit is left fails. `check_utf8`: validate the bytes of
  // strings (callers that checked the whole text beforehand pass false).
  explicit Reader(std::string_view text, uint32_t budget = 128, bool check_utf8 = true)
      : text_(text), budget_(budget), check_utf8_(check_utf8) {}
  // Overwrites the scratch buffer: unescaped strings may have been secrets.
  ~Reader();
  Reader(const Reader&) = default;
  Reader& operator=(const Reader&) = default;

  // The next character after whitespace, or '\0' at the end of the text. Skips the
  // whitespace.
  char peek() {
    skip_ws();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  // Whether only whitespace is left. The end is the end of the bytes: a NUL is
  // just another character that may not follow a value.
  bool at_end() {
    (void)peek();
    return pos_ >= text_.size();
  }
  size_t pos() const { return pos_; }
  void set_pos(size_t p) { pos_ = p; }
  uint32_t budget() const { return budget_; }
  void set_budget(uint32_t b) { budget_ = b; }
  std::string_view text() const { return text_; }

  // Consumes '{' (or '[') after whitespace and takes one unit of the budget.
  bool open_object() { return open('{'); }
  bool open_array() { return open('['); }

  // Iterates an object opened by open_object. Returns 1 with `key` (unescaped; valid
  // until the next string is read) when a member follows and its ':' was consumed,
  // 0 when the closing brace was consumed (the budget unit is given back), -1 on a
  // syntax error. `first` starts true and is kept by the caller.
  int next_member(bool& first, std::string_view& key);
  // Iterates an array opened by open_array: 1 when an element follows, 0 when the
  // closing bracket was consumed, -1 on a syntax error.
  int next_element(bool& first);

  // Walk the rest of an array opened by open_array: `element()` reads each
  // element in turn. False on a syntax error or as soon as `element` fails.
  template <class F>
  bool for_each_element(F&& element) {
    bool first = true;
    while (true) {
      int n = next_element(first);
      if (n <= 0) return n == 0;
      if (!element()) return false;
    }
  }
  // The same for an object opened by open_object: `member(key)` reads the value
  // of each member (`key` as next_member gives it).
  template <class F>
  bool for_each_member(F&& member) {
    bool first = true;
    std::string_view key;
    while (true) {
      int n = next_member(first, key);
      if (n <= 0) return n == 0;
      if (!member(key)) return false;
    }
  }

  bool read_null();
  bool read_bool(bool& out);
  bool read_number(Number& out);
  // A JSON string with its escapes decoded. `allow_control` accepts raw bytes
  // below 0x20 inside the quotes (one caller needs that leniency).
  bool read_string(std::string& out, bool allow_control = false);
  // The same, as a view into the text (no escapes) or into the scratch buffer.
  // Inline for the common string, one without escapes or bytes to check.
  bool read_string_view(std::string_view& out, bool allow_control = false) {
    if (peek() != '"') return false;
    const char* body = text_.data() + pos_ + 1;
    const char* end = text_.data() + text_.size();
    const size_t run = detail::plain_run(body, end, check_utf8_);
    if (run < size_t(end - body) && body[run] == '"') {
      out = std::string_view(body, run);
      pos_ += run + 2;
      return true;
    }
    return read_string_view_slow(out, allow_control);
  }

  // Skips one well-formed value of any depth. Uses no budget and no recursion.
  bool skip_value();

 private:
  bool open(char c);
  int next_item(char close, bool& first);
  bool literal(std::string_view word);
  void skip_ws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  bool scan_number(std::string_view& out, bool& integral);
  bool scan_string_raw(bool allow_control, bool& escaped);
  bool read_string_view_slow(std::string_view& out, bool allow_control);

  std::string_view text_;
  size_t pos_ = 0;
  uint32_t budget_;
  bool check_utf8_;
  std::string scratch_;
  std::vector<char> stack_;
};

}  // namespace pvk_common::json
