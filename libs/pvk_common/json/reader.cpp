/*
 * Walks JSON text with one cursor, pos_, which the reading functions move forward as they accept
 * characters. Callers open an array or object, step through it with next_element or next_member,
 * and read or skip one value per step; leaving a value unread makes the next step fail on its
 * separator. Strings and numbers are validated by a scan first and decoded afterwards, so the
 * decoding code can index without checks. Failure is a plain false or -1, after which the cursor
 * may stand anywhere in the broken value.
 */
#include "libs/pvk_common/json/reader.h"

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "libs/pvk_common/base/secret.h"
#include "libs/pvk_common/base/utf8.h"

namespace pvk_common::json {

namespace {

// Accepts both letter cases; -1 marks a character that is no hex digit, which scan_string_raw
// turns into a syntax error.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number whose from_chars result is out of range is too large (true)
// or too small (false): the decimal exponent of its first significant digit.
bool magnitude_is_large(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  long long lead = 0;  // exponent of the first significant digit, before "e"
  bool seen = false, frac = false;
  long long int_digits = 0, zeros_after_point = 0;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    char c = t[i];
    if (c == '.') { frac = true; continue; }
    if (!frac) {
      if (seen || c != '0') { seen = true; ++int_digits; }
    } else if (!seen) {
      if (c == '0') ++zeros_after_point; else seen = true;
    }
  }
  // "123e400" has three integer digits, so lead is 2; "0.001e-400" has two zeros after the point,
  // so lead is -3. Adding the written exponent gives 402 and -403, and the sign of that sum
  // decides.
  lead = int_digits > 0 ? int_digits - 1 : -(zeros_after_point + 1);
  long long e = 0;
  if (i < t.size()) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    for (; i < t.size(); ++i) {
      // Digits stop being added once e reaches 100000000, so an absurdly long exponent cannot
      // overflow while its sign and rough size still count.
      if (e < 100000000) e = e * 10 + (t[i] - '0');
    }
    if (neg) e = -e;
  }
  return lead + e > 0;
}

template <class F>
F parse_fp(std::string_view text) {
  F v{};
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  bool neg = !text.empty() && text[0] == '-';
  // from_chars leaves v unmodified when the result is out of range and doesn't say in which
  // direction, so the text itself is examined. Negating afterwards also gives -0.0 for a tiny
  // negative number.
  if (r.ec == std::errc::result_out_of_range) {
    v = magnitude_is_large(text) ? std::numeric_limits<F>::infinity() : F(0);
    if (neg) v = -v;
  }
  return v;
}

}  // namespace

// Views of strings that held escapes point into scratch_, so they must not be used after the
// reader is gone.
Reader::~Reader() { pvk_common::wipe(scratch_); }

double parse_double(std::string_view text) { return parse_fp<double>(text); }
float parse_float(std::string_view text) { return parse_fp<float>(text); }

float narrow_to_float(double d) {
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  double a = std::fabs(d);
  // Converting a double outside the float range is undefined in C++, so these values never reach
  // the cast at the end. An infinite input also lands here and keeps its sign.
  if (a > static_cast<double>(FLT_MAX)) {
    // Halfway between FLT_MAX and the next power of two rounds to infinity.
    const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    float r = a >= limit ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return d < 0 ? -r : r;
  }
  return static_cast<float>(d);
}

bool Reader::open(char c) {
  if (peek() != c) return false;
  // Checked before anything but whitespace is consumed: with a budget of 2 one array opens and
  // leaves 1, and an array nested in it is refused.
  if (budget_ <= 1) return false;
  --budget_;
  ++pos_;
  return true;
}

// What stands before the next member or element: `close` (consumed, the budget
// unit given back: 0), nothing before the first item, a ',' before the others
// (consumed: 1); anything else is a syntax error (-1).
int Reader::next_item(char close, bool& first) {
  char c = peek();
  if (c == close) {
    ++pos_;
    ++budget_;
    return 0;
  }
  // Nothing is consumed for the first item, so a stray comma as in "[,1]" is left for the element
  // reader, or for the quote check in next_member, to reject.
  if (first) {
    first = false;
    return 1;
  }
  if (c != ',') return -1;
  ++pos_;
  return 1;
}

int Reader::next_member(bool& first, std::string_view& key) {
  int n = next_item('}', first);
  if (n <= 0) return n;
  // Demanding a quote here also rejects a trailing comma, since after "{"a":1," the next character
  // would be '}'.
  if (peek() != '"') return -1;
  if (!read_string_view(key)) return -1;
  if (peek() != ':') return -1;
  ++pos_;
  return 1;
}

int Reader::next_element(bool& first) {
  int n = next_item(']', first);
  if (n <= 0) return n;
  if (peek() == ']') return -1;  // trailing comma
  // peek gives '\0' both at the end of the text and for a real NUL byte, so the end is recognised
  // by position.
  if (pos_ >= text_.size()) return -1;
  return 1;
}

// Moves only on a full match. What follows the word is not examined: in "nullx" the x is left for
// whatever reads next, such as next_item, which accepts just a comma or the closing bracket there.
bool Reader::literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

bool Reader::read_null() {
  peek();
  return literal("null");
}

bool Reader::read_bool(bool& out) {
  char c = peek();
  if (c == 't' && literal("true")) {
    out = true;
    return true;
  }
  if (c == 'f' && literal("false")) {
    out = false;
    return true;
  }
  return false;
}

// Follows the JSON number grammar and moves pos_ only on success. `integral` turns false for a
// fraction or exponent, even where the value is whole, as in 1e3.
bool Reader::scan_number(std::string_view& out, bool& integral) {
  size_t start = pos_;
  size_t i = pos_;
  const size_t n = text_.size();
  auto digit = [&](size_t k) { return k < n && text_[k] >= '0' && text_[k] <= '9'; };
  if (i < n && text_[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero stands alone: of "012" just "0" is taken, and the "12" left behind then fails
  // as a separator.
  if (text_[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  integral = true;
  if (i < n && text_[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
    integral = false;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
    integral = false;
  }
  out = text_.substr(start, i - start);
  pos_ = i;
  return true;
}

// Sets `kind`, `text` and the one value field that matches the kind; the other fields keep what
// they held, so callers must look at `kind` first.
bool Reader::read_number(Number& out) {
  peek();
  // The common case in one pass: a non-negative integer of at most 19 digits
  // (below 2^64) that no fraction, exponent or further digit follows.
  {
    const size_t n = text_.size();
    size_t i = pos_;
    uint64_t v = 0;
    while (i < n && i - pos_ < 19 && text_[i] >= '0' && text_[i] <= '9') v = v * 10 + uint64_t(text_[i++] - '0');
    const size_t digits = i - pos_;
    const bool more = i < n && ((text_[i] >= '0' && text_[i] <= '9') || text_[i] == '.' || text_[i] == 'e' ||
                                text_[i] == 'E');
    // A zero followed by more digits, a minus sign, or a twentieth digit drops through to the full
    // scan below, with pos_ still at the start.
    if (digits > 0 && !more && (digits == 1 || text_[pos_] != '0')) {
      out.kind = NumKind::U64;
      out.u = v;
      out.text = text_.substr(pos_, digits);
      pos_ = i;
      return true;
    }
  }
  std::string_view t;
  bool integral;
  if (!scan_number(t, integral)) return false;
  out.text = t;
  if (integral) {
    bool neg = t[0] == '-';
    uint64_t m = 0;
    bool overflow = false;
    for (size_t k = neg ? 1 : 0; k < t.size(); ++k) {
      uint64_t d = static_cast<uint64_t>(t[k] - '0');
      // Tests before multiplying, so m never wraps. For 18446744073709551615 the last step has m =
      // 1844674407370955161 and d = 5, and the bound is exactly m; with a final 6 the bound falls
      // one lower and overflow is set.
      if (m > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      m = m * 10 + d;
    }
    if (!overflow) {
      if (!neg) {
        out.kind = NumKind::U64;
        out.u = m;
        return true;
      }
      // "-0" has m = 0 and goes on to F64, because an integer would lose the sign.
      if (m != 0 && m <= (uint64_t{1} << 63)) {
        out.kind = NumKind::I64;
        // 2^63 has no positive int64_t counterpart, so the minimum is named directly instead of
        // being reached by negation.
        out.i = m == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(m);
        return true;
      }
    }
  }
  out.kind = NumKind::F64;
  out.f = parse_double(t);
  return true;
}

// Scans a string whose opening quote is at pos_; leaves pos_ after the closing
// quote. Only validates; `escaped` tells whether the string holds an escape.
bool Reader::scan_string_raw(bool allow_control, bool& escaped) {
  ++pos_;
  const size_t n = text_.size();
  escaped = false;
  while (pos_ < n) {
    pos_ += detail::plain_run(text_.data() + pos_, text_.data() + n, check_utf8_);
    if (pos_ >= n) break;
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      escaped = true;
      if (pos_ + 1 >= n) return false;
      char e = text_[pos_ + 1];
      if (e == 'u') {
        if (pos_ + 6 > n) return false;
        uint32_t cp = 0;
        for (int k = 2; k < 6; ++k) {
          int h = hex_digit(text_[pos_ + k]);
          if (h < 0) return false;
          cp = cp * 16 + h;
        }
        pos_ += 6;
        // A low surrogate may not come first, and a high one must be followed at once by an
        // escaped low one. The decoder relies on this pairing and doesn't test it again.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 6 > n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return false;
          uint32_t lo = 0;
          for (int k = 2; k < 6; ++k) {
            int h = hex_digit(text_[pos_ + k]);
            if (h < 0) return false;
            lo = lo * 16 + h;
          }
          if (lo < 0xDC00 || lo > 0xDFFF) return false;
          pos_ += 6;
        }
        continue;
      }
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          pos_ += 2;
          continue;
        default:
          return false;
      }
    }
    if (c < 0x20) {
      if (!allow_control) return false;
      ++pos_;
      continue;
    }
    if (c >= 0x80 && check_utf8_) {
      size_t len = utf8_char_length(text_.substr(pos_));
      if (len == 0) return false;
      pos_ += len;
      continue;
    }
    ++pos_;
  }
  return false;
}

// Must be entered with pos_ on the opening quote, as read_string_view leaves it. A string without
// escapes, such as one with multi-byte characters, still comes back as a view into the text.
bool Reader::read_string_view_slow(std::string_view& out, bool allow_control) {
  size_t start = pos_;
  bool escaped;
  if (!scan_string_raw(allow_control, escaped)) return false;
  // Drops both quotes: with the opening quote at 10 and two characters inside, pos_ ends at 14 and
  // the length is 14 - 10 - 2 = 2.
  std::string_view raw = text_.substr(start + 1, pos_ - start - 2);
  if (!escaped) {
    out = raw;
    return true;
  }
  // Decoded, a string is never longer than its escaped form: the buffer grows
  // at most here, and the bytes of an earlier string are wiped before its
  // block is given back.
  if (scratch_.capacity() < raw.size()) {
    pvk_common::wipe(scratch_);
    scratch_.reserve(raw.size());
  }
  scratch_.clear();
  for (size_t k = 0; k < raw.size(); ++k) {
    // The bytes up to the next escape in one piece.
    const void* next = std::memchr(raw.data() + k, '\\', raw.size() - k);
    const size_t stop = next ? size_t(static_cast<const char*>(next) - raw.data()) : raw.size();
    scratch_.append(raw.data() + k, stop - k);
    k = stop;
    if (k >= raw.size()) break;
    char e = raw[++k];
    switch (e) {
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&](size_t at) {
          uint32_t v = 0;
          for (size_t q = 0; q < 4; ++q) v = v * 16 + hex_digit(raw[at + q]);
          return v;
        };
        uint32_t cp = hex4(k + 1);
        k += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // k is on the last digit of the first escape, so the backslash is at k + 1, the 'u' at k
          // + 2 and the digits start at k + 3.
          uint32_t lo = hex4(k + 3);
          k += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        pvk_common::append_utf8(scratch_, static_cast<char32_t>(cp));
        break;
      }
      default: scratch_.push_back(e); break;  // '"', '\\', '/'
    }
  }
  out = scratch_;
  return true;
}

// Copies the result, so `out` outlives later reads; on failure it is left unchanged.
bool Reader::read_string(std::string& out, bool allow_control) {
  std::string_view v;
  if (!read_string_view(v, allow_control)) return false;
  out.assign(v.data(), v.size());
  return true;
}

// Alternates between expecting a value and handling what follows one. For {"a":[1,2]} it pushes
// '{', passes the key and colon, pushes '[', passes both numbers, then pops at ']' and '}' and
// returns with the stack empty, leaving later text untouched.
bool Reader::skip_value() {
  // The open brackets live in a heap buffer, not on the call stack, so a value
  // nested to any depth is skipped in constant stack space.
  stack_.clear();
  bool need_value = true;  // a value must come next
  bool escaped;            // (not needed when skipping)
  while (true) {
    char c = peek();
    if (need_value) {
      switch (c) {
        case '{':
          ++pos_;
          // Empty containers are finished here without a push, so once a bracket is on the stack a
          // member or element is required. That is what rejects "[1,]": the ']' arrives where a
          // value is due and scan_number refuses it.
          if (peek() == '}') {
            ++pos_;
            need_value = false;
            break;
          }
          stack_.push_back('{');
          if (peek() != '"' || !scan_string_raw(false, escaped) || peek() != ':') return false;
          ++pos_;
          continue;
        case '[':
          ++pos_;
          if (peek() == ']') {
            ++pos_;
            need_value = false;
            break;
          }
          stack_.push_back('[');
          continue;
        case '"':
          if (!scan_string_raw(false, escaped)) return false;
          need_value = false;
          break;
        case 't':
          if (!literal("true")) return false;
          need_value = false;
          break;
        case 'f':
          if (!literal("false")) return false;
          need_value = false;
          break;
        case 'n':
          if (!literal("null")) return false;
          need_value = false;
          break;
        default: {
          std::string_view t;
          bool integral;
          if (!scan_number(t, integral)) return false;
          need_value = false;
          break;
        }
      }
    }
    // After a complete value.
    if (stack_.empty()) return true;
    c = peek();
    char top = stack_.back();
    if (c == ',') {
      ++pos_;
      if (top == '{') {
        if (peek() != '"' || !scan_string_raw(false, escaped) || peek() != ':') return false;
        ++pos_;
      }
      need_value = true;
      continue;
    }
    if ((top == '{' && c == '}') || (top == '[' && c == ']')) {
      ++pos_;
      stack_.pop_back();
      // The closed container is itself a complete value, so the next round goes straight to the
      // check for an enclosing one.
      need_value = false;
      continue;
    }
    return false;
  }
}

}  // namespace pvk_common::json
