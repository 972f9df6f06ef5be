/*
 * Hand-written matchers and parsers for the text of addresses and ports. Each scans its input once
 * from the left and gives up at the first character that does not fit. The IPv6 matcher uses one
 * group scanner for both the bare and the bracketed form. The matchers judge only the form of a
 * port, not its range.
 */
#include "libs/pvk_common/host_port.h"

namespace pvk_common::host_port {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Groups of one to four hexadecimal digits separated by one or two colons, at
// least two groups, beginning and ending with a group.
bool bare_ipv6_groups(std::string_view s) {
  size_t i = 0, groups = 0;
  while (true) {
    // Counting up to five digits is enough to tell a group that is too long: "12345" gives n = 5
    // and is refused.
    size_t n = 0;
    while (i < s.size() && is_hex(s[i]) && n < 5) ++i, ++n;
    if (n == 0 || n > 4) return false;
    ++groups;
    if (i == s.size()) return groups >= 2;
    size_t colons = 0;
    while (i < s.size() && s[i] == ':') ++i, ++colons;
    if (colons == 0 || colons > 2 || i == s.size()) return false;
  }
}

}  // namespace

std::optional<int64_t> parse_i32(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
    // Checked at each digit so that v cannot overflow on long input. 2147483648 itself passes here
    // because it is valid with a minus sign; the range check below refuses it without one.
    if (v > int64_t(1) << 31) return std::nullopt;
  }
  v = neg ? -v : v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return v;
}

// The views point into the text of `s`, which must outlive them. `sep` must not be empty, since
// the search advances by its length. "a::b" split at ":" gives "a", "" and "b".
std::vector<std::string_view> split_all(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

bool matches_ipv6_pattern(std::string_view s) {
  if (bare_ipv6_groups(s)) return true;
  if (s.empty() || s[0] != '[') return false;
  // For "[1:2]:80", close is 4, the port is "80" and the text between the brackets is "1:2".
  auto close = s.find("]:");
  if (close == std::string_view::npos) return false;
  std::string_view port = s.substr(close + 2);
  if (port.empty()) return false;
  for (char c : port)
    if (!is_digit(c)) return false;
  return bare_ipv6_groups(s.substr(1, close - 1));
}

bool matches_ipv4_pattern(std::string_view s) {
  size_t i = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    // Reading stops at four digits, so value stays at most 9999 while a fourth digit is still
    // noticed and refused.
    size_t n = 0;
    int value = 0;
    while (i < s.size() && is_digit(s[i]) && n < 4) value = value * 10 + (s[i++] - '0'), ++n;
    if (n == 0 || n > 3 || value > 255) return false;
  }
  if (i == s.size()) return true;
  if (s[i] != ':' || i + 1 == s.size()) return false;
  for (++i; i < s.size(); ++i)
    if (!is_digit(s[i])) return false;
  return true;
}

}  // namespace pvk_common::host_port
