// UTF-8 validation (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pvk_common {

// Length of the well-formed sequence of one character at the start of `s`
// (1 to 4), or 0 when `s` is empty or starts with a malformed one.
size_t utf8_char_length(std::string_view s);
// Length of the valid prefix of `s`; equals s.size() when all of it is valid.
size_t utf8_valid_prefix(std::string_view s);
inline bool is_valid_utf8(std::string_view s) { return utf8_valid_prefix(s) == s.size(); }

// `bytes` with every malformed sequence replaced by U+FFFD, one replacement per
// maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);

// Why `bytes` is not UTF-8: "invalid utf-8 sequence of N bytes from index I",
// or "incomplete utf-8 byte sequence from index I" when the text ends inside a
// character; empty when it is valid.
std::string utf8_error_text(std::string_view bytes);

// The longest prefix of `s` of at most `max_bytes` that does not end inside a
// character (it backs up to the start of a character cut short).
std::string_view utf8_prefix(std::string_view s, size_t max_bytes);

// Length of the Unicode white-space character at the start of `s` (ASCII
// white space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000), 0 if there is none.
size_t unicode_space_at(std::string_view s);
// `s` without Unicode white space at either end.
std::string_view trim_unicode(std::string_view s);
// The words of `s`, separated by any Unicode white space.
std::vector<std::string> unicode_words(std::string_view s);
// `s` without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trim_ascii_space(std::string_view s);
// A text in debug form, as error lists, error kinds, records and paths are
// logged: in double quotes, with '"', '\\', newline, carriage return, tab and
// NUL escaped, and other control bytes as \u{hex}.
std::string debug_quoted(std::string_view s);
// A program's output as it is shown: invalid UTF-8 replaced, then trimmed of
// ASCII white space.
std::string lossy_trimmed(std::string_view bytes);

// Appends the UTF-8 form of a code point (the caller passes a valid one).
void append_utf8(std::string& out, char32_t cp);

// Decodes the character at the start of `s`, which must begin with a valid
// sequence; returns its length (0 for an empty text).
size_t decode_utf8(std::string_view s, char32_t& cp);

}  // namespace pvk_common
