/*
 * Turns the text of an absolute URL into serialised components and back. parse() works by cutting:
 * it strips stray whitespace, takes the scheme from the front, then the fragment and the query
 * from the end, and leaves the rest to the authority and path steps. Host text goes through
 * parse_host, which sends bracketed text to parse_ipv6 and, for special schemes, names ending in a
 * number to parse_ipv4. A failure returns an Error at once, so a half-filled Url never leaves
 * parse(). href() joins the stored components without encoding them again, so code that fills a
 * Url by hand must store encoded text.
 */
#include "libs/pvk_common/url/url.h"

#include <fmt/core.h>

#include <array>
#include <vector>

namespace pvk_common::url {

namespace {

// The parse failures, with the texts that name their kinds.
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kPort = "invalid port number";
constexpr std::string_view kIpv4 = "invalid IPv4 address";
constexpr std::string_view kIpv6 = "invalid IPv6 address";
constexpr std::string_view kDomainCharacter = "invalid domain character";
constexpr std::string_view kNoBase = "relative URL without a base";

Error invalid(std::string_view kind) { return Error(std::string(kind)); }
Error unsupported(std::string_view why) { return Error(fmt::format("unsupported URL: {}", why)); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
// Needs a byte that is_hex accepts: 'F' becomes 'f' - 'a' + 10 = 15, while 'g' would give 16.
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

// The percent-encode sets of the standard, as predicates on a byte.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets build on each other: SpecialQuery and Path contain Query, and Userinfo contains Path,
// so a byte added to Query widens all three. '%' is in none of them, which is why an escape
// already in the text, such as "%41", stays as written instead of becoming "%2541".
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;  // C0 controls and every non-ASCII byte
  switch (set) {
    case Set::C0: return false;
    case Set::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery: return in_set(c, Set::Query) || c == '\'';
    case Set::Path: return in_set(c, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
             c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return true;
}

void append_encoded(std::string& out, std::string_view s, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The byte must be unsigned: a negative char would index kHex out of range. 0xC3 splits into 12
  // and 3 and is written as "%C3".
  for (unsigned char c : s) {
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
}

std::string encoded(std::string_view s, Set set) {
  std::string out;
  append_encoded(out, s, set);
  return out;
}


bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A domain is tested after percent_decode, so a '%' found here was left over by the decoding.
// Opaque hosts are tested with forbidden_host alone and may keep their escapes.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// --- IPv4 ---

// One part of an IPv4 address: decimal, octal (leading 0) or hexadecimal (0x).
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" counts as zero. A lone "0" never gets here empty, since the octal branch needs two
  // characters.
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    // The cap below keeps v under 2^40, so multiplying by 16 cannot overflow 64 bits, and a capped
    // value still exceeds the largest limit in parse_ipv4, 2^32.
    v = v * uint64_t(radix) + uint64_t(d);
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // saturate: too large in any case
  }
  return v;
}

// Gives at least one part, so callers may use back() unchecked: "" gives one empty part and "a."
// gives "a" and "". The parts are views into `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Whether a domain ends in a number, which makes it an IPv4 address to parse.
bool ends_in_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

Result<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return invalid(kIpv4);
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return invalid(kIpv4);
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return invalid(kIpv4);
  // The last number fills the bytes that the earlier ones leave. "127.1" has two numbers, so the
  // last may be anything below 2^24, and the result is 127.0.0.1. With one to four numbers the
  // shift lies between 8 and 32.
  const uint64_t limit = uint64_t(1) << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return invalid(kIpv4);
  uint64_t v = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// --- IPv6 ---

Result<std::string> parse_ipv6(std::string_view in) {
  // Must start zeroed: the pieces that "::" stands for are never written, and the IPv4 tail builds
  // its pieces up from zero.
  std::array<uint16_t, 8> a{};
  int piece = 0;
  std::optional<int> compress;
  size_t i = 0;
  // Past the end this gives '\0', which is neither a hex digit, a ':' nor a '.', so looking ahead
  // needs no bounds check.
  auto at = [&](size_t k) { return k < in.size() ? in[k] : '\0'; };
  if (at(0) == ':') {
    if (at(1) != ':') return invalid(kIpv6);
    i = 2;
    // The gap takes up one piece itself, so "::" stands for at least one zero piece. `compress` is
    // the index of the first piece after it.
    compress = ++piece;
  }
  while (i < in.size()) {
    if (piece == 8) return invalid(kIpv6);
    if (in[i] == ':') {
      if (compress) return invalid(kIpv6);
      ++i;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(i))) {
      value = value * 16 + uint32_t(hex_value(in[i]));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      if (length == 0) return invalid(kIpv6);
      // The digits were read as hexadecimal; go back and read them again as decimal. The IPv4 tail
      // fills two pieces, so it may start at piece 6 at the latest.
      i -= size_t(length);
      if (piece > 6) return invalid(kIpv6);
      int seen = 0;
      while (i < in.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (in[i] == '.' && seen < 4) ++i;
          else return invalid(kIpv6);
        }
        if (!is_digit(at(i))) return invalid(kIpv6);
        while (is_digit(at(i))) {
          int n = in[i] - '0';
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return invalid(kIpv6);
          else v4 = v4 * 10 + n;
          if (v4 > 255) return invalid(kIpv6);
          ++i;
        }
        a[size_t(piece)] = uint16_t(a[size_t(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return invalid(kIpv6);
      break;
    }
    if (at(i) == ':') {
      ++i;
      // A single ':' at the very end is refused; in "1::" the second ':' is still to come, so that
      // passes.
      if (i >= in.size()) return invalid(kIpv6);
    } else if (i < in.size()) {
      return invalid(kIpv6);
    }
    a[size_t(piece)] = uint16_t(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end of the array. For "::1", compress is 1 and piece
    // is 2, so one swap exchanges a[7] and a[1], and the zeros fill the middle.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[size_t(piece)], a[size_t(*compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid(kIpv6);
  }
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    int len = 0;
    while (k + len < 8 && a[size_t(k + len)] == 0) ++len;
    if (len > best_len) {
      best = k;
      best_len = len;
    }
    k += len ? len : 1;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int k = 0; k < 8; ++k) {
    if (ignore0 && a[size_t(k)] == 0) continue;
    ignore0 = false;
    if (k == best) {
      // The piece before the run has already written its ':', so one more completes the "::"; at
      // the start of the address nothing has been written yet.
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[size_t(k)]);
    if (k != 7) out += ':';
  }
  return out + "]";
}

// --- hosts ---

Result<std::string> parse_host(std::string_view in, bool special) {
  if (!in.empty() && in[0] == '[') {
    if (in.back() != ']') return invalid(kIpv6);
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  // The host of a non-special scheme stays opaque: its case and its escapes are kept, and a number
  // in it is not read as an IPv4 address.
  if (!special) {
    for (unsigned char c : in)
      if (forbidden_host(c)) return invalid(kDomainCharacter);
    return encoded(in, Set::C0);
  }
  // Decoding comes before the checks, so an escaped delimiter cannot slip into a host: "a%2Fb"
  // becomes "a/b" and is refused. Escaped non-ASCII bytes are caught the same way.
  std::string domain = percent_decode(in);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return unsupported("internationalised domain name");
    c = lower(c);
  }
  if (domain.empty()) return invalid(kEmptyHost);
  for (unsigned char c : domain)
    if (forbidden_domain(c)) return invalid(kDomainCharacter);
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// --- paths ---

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Each dot may be written as "%2e", so the lengths to test are 2, 4 (one dot escaped, on either
// side) and 6.
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  auto dot = [](std::string_view p) { return p == "." || p == "%2e" || p == "%2E"; };
  if (s.size() == 4) return (dot(s.substr(0, 1)) && dot(s.substr(1, 3))) || (dot(s.substr(0, 3)) && dot(s.substr(3)));
  if (s.size() == 6) return dot(s.substr(0, 3)) && dot(s.substr(3));
  return false;
}

// The path of a hierarchical URL from the text after the authority (or after the
// scheme's ':' for "foo:/x"): segments, with "." and ".." applied.
std::string parse_path(std::string_view in, bool special) {
  if (in.empty()) return {};
  std::vector<std::string> segments;
  size_t i = 0;
  // The first slash is skipped because the output writes one in front of each segment.
  if (!in.empty() && (in[0] == '/' || (special && in[0] == '\\'))) i = 1;
  while (true) {
    size_t j = i;
    while (j < in.size() && in[j] != '/' && !(special && in[j] == '\\')) ++j;
    std::string_view seg = in.substr(i, j - i);
    const bool last = j >= in.size();
    if (is_double_dot(seg)) {
      // At the root there is nothing to remove, so extra ".." segments have no effect.
      if (!segments.empty()) segments.pop_back();
      // The empty segment keeps the trailing slash: "/a/b/.." becomes "/a/", not "/a".
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encoded(seg, Set::Path));
    }
    if (last) break;
    i = j + 1;
  }
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A single pass: decoded bytes are not looked at again, so "%2541" gives "%41" and not "A".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::optional<uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::string Url::host_and_port() const {
  std::string out = host.value_or("");
  if (port) out += fmt::format(":{}", *port);
  return out;
}

std::string Url::href() const {
  std::string out = scheme;
  out += ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += "@";
    }
    out += host_and_port();
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    out += "/.";  // keeps "//" of the path from reading as an authority
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

Result<Url> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // Owns the cleaned text. The views below point into it, so whatever goes into the Url must be
  // copied out before returning.
  std::string text;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  std::string_view in = text;

  Url u;
  // Scheme.
  if (in.empty() || !is_alpha(in[0])) return invalid(kNoBase);
  size_t i = 0;
  while (i < in.size() && (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
  // Text without a scheme can still pass when a ':' follows the name: "host:8080" reads as scheme
  // "host" with the opaque path "8080".
  if (i >= in.size() || in[i] != ':') return invalid(kNoBase);
  for (size_t k = 0; k < i; ++k) u.scheme += lower(in[k]);
  in.remove_prefix(i + 1);
  if (u.scheme == "file") return unsupported("the file scheme");
  const bool special = u.special();

  // Fragment and query are cut off the end first; neither ends the other early
  // except that '#' ends the query.
  if (auto hash = in.find('#'); hash != std::string_view::npos) {
    u.fragment = encoded(in.substr(hash + 1), Set::Fragment);
    in = in.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (auto q = in.find('?'); q != std::string_view::npos) {
    query = in.substr(q + 1);
    in = in.substr(0, q);
  }

  bool authority = false;
  if (special) {
    // Any run of slashes (either kind) before the authority.
    while (!in.empty() && (in[0] == '/' || in[0] == '\\')) in.remove_prefix(1);
    authority = true;
  } else if (in.size() >= 2 && in[0] == '/' && in[1] == '/') {
    in.remove_prefix(2);
    authority = true;
  }

  if (authority) {
    size_t end = 0;
    while (end < in.size() && in[end] != '/' && !(special && in[end] == '\\')) ++end;
    std::string_view auth = in.substr(0, end);
    in.remove_prefix(end);
    // The last '@' ends the user information; an earlier one is encoded, so "a@b@h" gives user
    // "a%40b" and host "h".
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      auth.remove_prefix(at + 1);
      auto colon = info.find(':');
      u.username = encoded(info.substr(0, colon), Set::Userinfo);
      if (colon != std::string_view::npos) u.password = encoded(info.substr(colon + 1), Set::Userinfo);
      if (auth.empty()) return invalid(kEmptyHost);
    }
    // The port starts at the first ':' outside brackets.
    size_t colon = std::string_view::npos;
    // Colons inside brackets belong to an IPv6 address: in "[::1]:443" the port starts at the last
    // one.
    bool brackets = false;
    for (size_t k = 0; k < auth.size(); ++k) {
      if (auth[k] == '[') brackets = true;
      if (auth[k] == ']') brackets = false;
      if (auth[k] == ':' && !brackets) {
        colon = k;
        break;
      }
    }
    std::string_view host_text = auth.substr(0, colon);
    if (colon != std::string_view::npos && host_text.empty()) return invalid(kEmptyHost);
    if (host_text.empty()) {
      if (special) return invalid(kEmptyHost);
      if (!u.username.empty() || !u.password.empty()) return invalid(kEmptyHost);
      u.host = "";
    } else {
      auto host = parse_host(host_text, special);
      if (!host) return std::move(host).error();
      u.host = std::move(*host);
    }
    if (colon != std::string_view::npos) {
      std::string_view port = auth.substr(colon + 1);
      uint32_t value = 0;
      for (char c : port) {
        if (!is_digit(c)) return invalid(kPort);
        value = value * 10 + uint32_t(c - '0');
        // Tested after each digit, so `value` cannot overflow however long the port text is.
        if (value > 65535) return invalid(kPort);
      }
      if (!port.empty() && value != default_port(u.scheme)) u.port = uint16_t(value);
    }
    u.path = parse_path(in, special);
    if (special && u.path.empty()) u.path.push_back('/');
  } else if (!in.empty() && in[0] == '/') {
    u.path = parse_path(in, special);
  } else {
    // No slash follows the scheme, so the text is kept whole, without dot segments being applied:
    // "stun:[::1]:3478" has the path "[::1]:3478" and no host.
    u.opaque_path = true;
    u.path = encoded(in, Set::C0);
  }

  if (query) u.query = encoded(*query, special ? Set::SpecialQuery : Set::Query);
  return u;
}

}  // namespace pvk_common::url
