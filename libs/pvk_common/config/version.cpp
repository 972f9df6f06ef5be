/*
 * Folds a dotted version text into one 64-bit number, piece by piece from the left. No input is an
 * error: a piece that does not parse adds zero, and overflow wraps.
 */
#include "libs/pvk_common/config/version.h"

#include <optional>

namespace pvk_common {

namespace {

// A signed decimal 64-bit integer: optional sign, then digits only.
std::optional<int64_t> parse_i64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate negatively so that INT64_MIN parses.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // The division truncates toward zero, which gives the smallest v that still fits. With v at
    // -922337203685477580 a digit 8 reaches INT64_MIN exactly, and a digit 9 is refused.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

// Signed overflow is undefined, so the sum and product are formed in unsigned arithmetic, where
// they wrap.
int64_t wrap_add(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
int64_t wrap_mul(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }

}  // namespace

int64_t version_to_number(std::string_view version) {
  std::string_view main = version;
  std::optional<std::string_view> suffix;
  if (size_t dash = version.find('-'); dash != std::string_view::npos) {
    main = version.substr(0, dash);
    std::string_view rest = version.substr(dash + 1);
    // The suffix ends at a second dash: "1.2.3-4-5" adds 4, and "1.2.3--1" has an empty suffix
    // that adds nothing.
    suffix = rest.substr(0, rest.find('-'));
  }
  int64_t n = 0, last = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = main.find('.', start);
    std::string_view piece = main.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    last = parse_i64(piece).value_or(0);
    n = wrap_add(wrap_mul(n, 1000), last);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The loop has counted the last piece once; nine more make ten. "1.2.3" goes from 1002003 to
  // 1002030.
  n = wrap_add(n, wrap_mul(last, 9));
  if (suffix)
    if (auto s = parse_i64(*suffix)) n = wrap_add(n, *s);
  return n;
}

}  // namespace pvk_common
