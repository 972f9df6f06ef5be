/*
 * Appends JSON text for strings, integers and floats to the caller's string. Floats take their
 * shortest digits from std::to_chars and are laid out again by one template, which both widths
 * share with different limits for plain notation.
 */
#include "libs/pvk_common/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace pvk_common::json {

void write_string(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending unescaped run
  for (size_t k = 0; k < s.size(); ++k) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
    // characters.
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, k - run);
    run = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void write_u64(std::string& out, uint64_t v) {
  // The longest results have 20 characters (20 digits, or a minus and 19), so to_chars cannot run
  // out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace {

// Lays out shortest digits d1..dn with value d1..dn * 10^k, kk = n + k.
// `max_plain`: the largest kk written without exponent; `min_plain`: the smallest.
template <class F>
void write_float(std::string& out, F v, int max_plain, int min_plain) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The sign is written before the zero test, so negative zero keeps it as "-0.0"; the digits
  // below come from the absolute value.
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out += "0.0";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);  // "d.ddde+XX" or "de-XX"
  size_t e = sci.find('e');
  char digits[32];
  int n = 0;
  for (size_t q = 0; q < e; ++q) {
    if (sci[q] != '.') digits[n++] = sci[q];
  }
  int exp10 = 0;  // exponent of the first digit
  // from_chars accepts a minus but no plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  // kk is where the decimal point falls, counted from the first digit. 1200 has digits 12, kk 4
  // and k 2, giving "1200.0"; 1234.5 has kk 4 and k -1, giving "1234.5"; 0.0015 has kk -2, giving
  // "0.0015".
  int kk = exp10 + 1;
  int k = kk - n;
  if (k >= 0 && kk <= max_plain) {
    out.append(digits, n);
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk >= 1 && kk <= max_plain) {
    out.append(digits, kk);
    out.push_back('.');
    out.append(digits + kk, n - kk);
  } else if (kk <= 0 && kk >= min_plain) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits, n);
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    write_i64(out, kk - 1);
  }
}

}  // namespace

void write_f32(std::string& out, float v) { write_float(out, v, 13, -5); }
// With the limit 16, 1e15 has kk 16 and stays plain, while 1e16 has kk 17 and is written "1e16".
void write_f64(std::string& out, double v) { write_float(out, v, 16, -4); }

}  // namespace pvk_common::json
