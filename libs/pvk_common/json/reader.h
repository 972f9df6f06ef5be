// Strict JSON pull reader (RFC 8259) over a text held elsewhere.
//
// One reader serves every JSON text of the system. Callers walk the text token by
// token and build their records directly; a nesting budget bounds the arrays and
// objects that a caller opens, while values that nothing reads are skipped without
// recursion and without using the budget. Whitespace is space, tab, line feed and
// carriage return only; no comments, no trailing commas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pvk_common::json {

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
  char peek();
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
  bool read_string_view(std::string_view& out, bool allow_control = false);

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

  std::string_view text_;
  size_t pos_ = 0;
  uint32_t budget_;
  bool check_utf8_;
  std::string scratch_;
  std::vector<char> stack_;
};

}  // namespace pvk_common::json
