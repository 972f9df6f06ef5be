/*
 * Converts messages between Data values and JSON text. A received frame passes through a UTF-8
 * check, a look at its first character and the tagged codec, and must end where the value ends.
 * Key contents can come straight from the reader or from a buffered value, and the two paths apply
 * the same rules.
 */
#include "src/ipc/data.h"

namespace libquendrix::ipc {

namespace {
using Tr = codec::TaggedTraits<Data>;

// Needs a non-empty string of valid UTF-8, as continuation bytes are not checked. Returns the
// bytes used, or 0 when the string ends too early. For C3 A9 the result is 2 and cp is (0x03 << 6)
// | 0x29 = 0xE9.
size_t utf8_decode_one(std::string_view s, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (n > s.size()) return 0;
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return n;
}

// Expects a valid code point and checks nothing. 0x20AC, for example, becomes E2 82 AC.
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

// A string of exactly one Unicode character (the text is valid UTF-8).
bool one_char(std::string_view s, char32_t& cp) {
  if (s.empty()) return false;
  return utf8_decode_one(s, cp) == s.size();
}
}  // namespace

std::string_view Data::name() const { return Tr::names[v.index()]; }
// An index past the table gives an empty view instead of reading beyond it.
std::string_view Data::variant_name(size_t index) { return index < Tr::N ? Tr::names[index] : std::string_view(); }
size_t Data::variant_from_name(std::string_view name) { return codec::find_name(Tr::names, name); }

void Data::write_json(std::string& out) const { codec::write(out, *this); }

std::optional<Data> Data::from_json(pvk_common::json::Reader& r) {
  std::optional<Data> d(std::in_place);
  // Whatever a failed read has put into d is thrown away with it.
  if (!codec::read(r, *d)) return std::nullopt;
  return d;
}

std::optional<Data> data_from_frame(std::string_view frame) {
  if (!pvk_common::json::is_valid_utf8(frame)) return std::nullopt;
  // The whole frame was checked just above, so the reader need not check each string again.
  pvk_common::json::Reader r(frame, 128, /*check_utf8=*/false);
  char c = r.peek();
  if (c != '{' && c != '[') return std::nullopt;
  auto d = Data::from_json(r);
  // Text left over after the value refuses the whole frame.
  if (!d || !r.at_end()) return std::nullopt;
  return d;
}

size_t Key::variant_from_name(std::string_view name) {
  return codec::find_name(codec::TaggedTraits<Key>::names, name);
}

}  // namespace libquendrix::ipc

namespace libquendrix::ipc::codec {

#define QX_KEY_NAME(N) #N,
// Position is meaning here: Layout and Raw follow the QX_KEYS names and must land on 80 and 81,
// the indexes used below. A key added to QX_KEYS shifts them.
const std::array<std::string_view, Key::kCount> TaggedTraits<Key>::names = {QX_KEYS(QX_KEY_NAME) "Layout", "Raw"};
#undef QX_KEY_NAME

const std::array<Content, Key::kCount> TaggedTraits<Key>::contents = [] {
  std::array<Content, Key::kCount> a{};
  a.fill(Content::None);
  a[80] = a[81] = Content::Required;
  return a;
}();

void TaggedTraits<Key>::write_content(std::string& o, const Key& k) {
  if (k.code == Key::Code::Layout) {
    std::string s;
    append_utf8(s, k.layout);
    pvk_common::json::write_string(o, s);
  } else if (k.code == Key::Code::Raw) {
    pvk_common::json::write_u64(o, k.raw);
  }
}

// k is assigned only on success.
bool TaggedTraits<Key>::read_content(size_t i, Reader& r, Key& k) {
  if (i == 80) {
    std::string_view s;
    char32_t cp;
    // "a" passes; "ab" is refused, since the first character uses one of its two bytes.
    if (r.peek() != '"' || !r.read_string_view(s) || !one_char(s, cp)) return false;
    k = Key::of_layout(cp);
    return true;
  }
  uint16_t raw;
  if (i != 81 || !Codec<uint16_t>::read(r, raw)) return false;
  k = Key::of_raw(raw);
  return true;
}

bool TaggedTraits<Key>::content_from_value(size_t i, BufferedValue& b, Key& k) {
  if (i == 80) {
    char32_t cp;
    if (b.kind != Kind::String || !one_char(b.s, cp)) return false;
    k = Key::of_layout(cp);
    return true;
  }
  uint16_t raw;
  if (i != 81 || !Codec<uint16_t>::from_value(b, raw)) return false;
  k = Key::of_raw(raw);
  return true;
}

}  // namespace libquendrix::ipc::codec
