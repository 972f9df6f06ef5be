/*
 * Validates, repairs, decodes and trims UTF-8 held in byte strings. utf8_char_length holds the
 * rules for one well-formed character, and utf8_valid_prefix applies it along a text, skipping
 * ASCII runs in blocks. Where that prefix stops, invalid_subpart measures the malformed piece,
 * which utf8_lossy replaces and utf8_error_text reports. The Unicode trimming and word functions
 * rest on unicode_space_at, which compares encoded bytes and so needs no decoding.
 */
#include "libs/pvk_common/base/utf8.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pvk_common {

size_t utf8_char_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t c = p[0];
  if (c < 0x80) return 1;
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only start overlong forms, so two-byte leads begin at C2. Continuation bytes
  // (80 to BF) and F5 upwards match no branch and give 0.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;        // overlong
    else if (c == 0xED) hi = 0x9F;   // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;        // overlong
    else if (c == 0xF4) hi = 0x8F;   // above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads of p[1] and beyond: a text of just E2 82 has len 3 but size 2 and
  // ends here.
  if (len > s.size()) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if ((p[k] & 0xC0) != 0x80) return 0;
  return len;
}

size_t utf8_valid_prefix(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  // ASCII fast path, 64 bytes at a time where the processor has SSE2.
  while (i + 64 <= n) {
    const auto* b = reinterpret_cast<const __m128i*>(p + i);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(b), _mm_loadu_si128(b + 1)),
                                     _mm_or_si128(_mm_loadu_si128(b + 2), _mm_loadu_si128(b + 3)));
    // A single top bit among the 64 bytes leaves this loop for good; the loop below goes on from
    // the same i.
    if (_mm_movemask_epi8(any) != 0) break;
    i += 64;
  }
#endif
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    if (i + 8 <= n) {
      uint64_t w;
      // memcpy reads the word at any alignment. Byte order does not matter, as the mask is the
      // same for each byte.
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    size_t len = utf8_char_length(s.substr(i));
    if (len == 0) return i;
    i += len;
  }
  return i;
}

// The top bits go behind the length marker and each later byte takes six more: U+20AC becomes
// E0|02, 80|02, 80|2C, that is E2 82 AC. Surrogates and values above U+10FFFF are not checked for.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t decode_utf8(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  const unsigned char c = static_cast<unsigned char>(s[0]);
  // The length is read from the lead byte alone, which is why the text must already be validated.
  // C3 A9 gives n = 2 and cp = (3 << 6) | 0x29 = U+00E9.
  const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n && k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return n;
}

namespace {
// Length of the maximal invalid subpart at the start of `bytes` (which starts
// with a malformed sequence): the lead byte and the continuation bytes that
// could still have completed it. `incomplete` tells whether the text ends
// before the sequence could.
size_t invalid_subpart(std::string_view bytes, bool& incomplete) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = b(0);
  // Continuation bytes the lead calls for; 0 for a byte that cannot lead, so that skip stays 1.
  const size_t need = lead >= 0xF0 && lead <= 0xF4   ? 3
                      : lead >= 0xE0 && lead <= 0xEF ? 2
                      : lead >= 0xC2 && lead <= 0xDF ? 1
                                                     : 0;
  size_t skip = 1;
  for (size_t i = 1; i <= need && i < bytes.size(); ++i) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (i == 1) {
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (b(i) < lo || b(i) > hi) break;
    // For E2 82 79, need is 2: 82 is accepted and skip becomes 2, then 79 breaks the loop and is
    // left as ordinary text.
    skip = i + 1;
  }
  // A lone FF at the end also has skip equal to the size, but its need of 0 keeps it from counting
  // as incomplete.
  incomplete = need > 0 && skip == bytes.size() && skip <= need;
  return skip;
}
}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const size_t valid = utf8_valid_prefix(bytes);
    out.append(bytes.substr(0, valid));
    bytes.remove_prefix(valid);
    if (bytes.empty()) break;
    bool incomplete = false;
    // What is left now starts with a malformed sequence, as invalid_subpart requires. It returns
    // at least 1, so each pass shortens the text and the loop ends.
    const size_t skip = invalid_subpart(bytes, incomplete);
    out.append("\xEF\xBF\xBD");
    bytes.remove_prefix(skip);
  }
  return out;
}

std::string utf8_error_text(std::string_view bytes) {
  const size_t valid = utf8_valid_prefix(bytes);
  if (valid == bytes.size()) return {};
  bool incomplete = false;
  const size_t bad = invalid_subpart(bytes.substr(valid), incomplete);
  if (incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(valid);
  return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(valid);
}

size_t unicode_space_at(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static const std::string_view wide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  // substr clamps to the text's end, so a text shorter than the entry simply does not match.
  for (auto w : wide)
    if (s.substr(0, w.size()) == w) return w.size();
  return 0;
}

namespace {
// Length of the Unicode white-space character that ends `s`, 0 if none.
size_t unicode_space_before(std::string_view s) {
  // Three bytes is the longest entry of the table. The result must equal w: for a tail of space,
  // a, b the call at w = 3 returns 1, which is a space at the front of the tail, not at its end.
  for (auto w : {size_t(1), size_t(2), size_t(3)}) {
    if (s.size() < w) break;
    if (unicode_space_at(s.substr(s.size() - w)) == w) return w;
  }
  return 0;
}
}  // namespace

std::string_view trim_unicode(std::string_view s) {
  while (size_t n = unicode_space_at(s)) s.remove_prefix(n);
  while (size_t n = unicode_space_before(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string> unicode_words(std::string_view s) {
  std::vector<std::string> words;
  std::string current;
  while (!s.empty()) {
    if (const size_t n = unicode_space_at(s)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified content, so it is emptied before the next word.
      current.clear();
      s.remove_prefix(n);
      continue;
    }
    // Copying byte by byte is enough: the wide spaces all start with a lead byte, so none can
    // match in the middle of a valid character.
    current.push_back(s.front());
    s.remove_prefix(1);
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string_view trim_ascii_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The view points into the temporary made by utf8_lossy, so it is copied to a string before the
// expression ends.
std::string lossy_trimmed(std::string_view bytes) { return std::string(trim_ascii_space(utf8_lossy(bytes))); }

std::string_view utf8_prefix(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[cut] is the first byte dropped, and in range since the text is longer than max_bytes. For 61
  // C3 A9 with a limit of 2 it is A9, so the cut moves back to 1 and only 61 stays.
  size_t cut = max_bytes;
  // A continuation byte is 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Taken as unsigned, bytes from 0x80 up are not below 0x20, so multi-byte characters pass
  // through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace pvk_common
