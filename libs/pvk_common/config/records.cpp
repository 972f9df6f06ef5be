// TOML encoding of the configuration records: the writer of the exact file layout
// and the lenient reader.
#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <bit>

#include "libs/pvk_common/base/parse_cache.h"
#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/toml_document.h"
#include "libs/pvk_common/config/toml_writer.h"

namespace pvk_common::config {

namespace {

// A name's position in these arrays is the case number used by the switches in from_toml and
// socks_of. Reordering an array without its switch would load values into the wrong fields.
constexpr const auto& kConfigFields = Config::field_names;
constexpr const auto& kConfig2Fields = Config2::field_names;
constexpr const auto& kSocksFields = Socks5Server::field_names;

// Returns N for an unknown name, which lands in the default branch of the switches and so is
// ignored.
template <size_t N>
size_t index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return N;
}

// ---------------------------------------------------------------------------
// Where each key of the document is defined, and in which form. toml++ merges a
// table built from several places into one node, so a field given once as a plain
// key and once through a dotted key or a table header cannot be told apart after
// parsing; this light scan of the text finds those cases.

struct Definition {
  std::vector<std::string> path;  // full key path
  // Tells apart keys with equal paths: `proxy` under [socks] and a top-level `socks.proxy` both
  // have the path socks, proxy, but the first has 1 here and the second 0.
  size_t header_len = 0;          // length of the enclosing header's path
  bool is_header = false;
};

// A single cursor, i_, moves forward over the text and the helpers leave it just behind what they
// consumed. An object serves for one scan, since scan() hands out its list of definitions.
class DefinitionScanner {
 public:
  explicit DefinitionScanner(std::string_view s) : s_(s) {}

  // Best effort: stops at the first thing it does not understand.
  std::vector<Definition> scan() {
    std::vector<std::string> header;
    while (true) {
      // Line breaks are skipped only here, between entries; inside a header or a key they end the
      // scan.
      skip_blank(true);
      if (i_ >= s_.size()) break;
      if (s_[i_] == '[') {
        ++i_;
        // A second bracket marks an array of tables, `[[name]]`, which needs two closing brackets
        // below. It is recorded like an ordinary header.
        bool array_header = i_ < s_.size() && s_[i_] == '[';
        if (array_header) ++i_;
        auto path = key_path();
        if (!path) break;
        skip_blank(false);
        if (!eat(']')) break;
        if (array_header && !eat(']')) break;
        // Replaced, not extended: a TOML header gives its full path from the root.
        header = *path;
        defs_.push_back({header, header.size(), true});
      } else {
        auto path = key_path();
        if (!path) break;
        skip_blank(false);
        if (!eat('=')) break;
        skip_blank(false);
        if (!skip_value()) break;
        // Keys are relative to the last header, so `a.b` under [x] is recorded as x, a, b with a
        // header length of 1.
        std::vector<std::string> full = header;
        full.insert(full.end(), path->begin(), path->end());
        defs_.push_back({std::move(full), header.size(), false});
      }
    }
    // A member is not moved from implicitly on return; without std::move the whole list would be
    // copied.
    return std::move(defs_);
  }

 private:
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool starts(std::string_view t) const { return s_.substr(i_, t.size()) == t; }

  // A comment is skipped up to its line break but not past it, so with `newlines` false the cursor
  // still stops at the end of the line.
  void skip_blank(bool newlines) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || (newlines && (c == '\n' || c == '\r'))) {
        ++i_;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }

  // Blanks around the dots are allowed, and a dot inside quotes does not split: `a . "b.c"` gives
  // the two segments a and b.c.
  std::optional<std::vector<std::string>> key_path() {
    std::vector<std::string> path;
    while (true) {
      skip_blank(false);
      auto seg = key_segment();
      if (!seg) return std::nullopt;
      path.push_back(std::move(*seg));
      skip_blank(false);
      if (!eat('.')) return path;
    }
  }

  std::optional<std::string> key_segment() {
    if (i_ >= s_.size()) return std::nullopt;
    if (s_[i_] == '"') return basic_string();
    if (s_[i_] == '\'') {
      // Single-quoted keys know no escapes, so the next quote is the end.
      size_t end = s_.find('\'', i_ + 1);
      if (end == std::string_view::npos) return std::nullopt;
      std::string out(s_.substr(i_ + 1, end - i_ - 1));
      i_ = end + 1;
      return out;
    }
    size_t start = i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
        ++i_;
      } else {
        break;
      }
    }
    // An empty bare segment is no key; this also stops the scan at a character that cannot start
    // one.
    if (i_ == start) return std::nullopt;
    return std::string(s_.substr(start, i_ - start));
  }

  // A one-line basic string, escapes decoded (enough to compare key names).
  std::optional<std::string> basic_string() {
    ++i_;
    std::string out;
    // A line break also ends the loop; the missing closing quote is then noticed by eat() below.
    while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\n') {
      char c = s_[i_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      char e = s_[i_++];
      switch (e) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case 'u':
        case 'U': {
          size_t n = e == 'u' ? 4 : 8;
          if (i_ + n > s_.size()) return std::nullopt;
          uint32_t cp = 0;
          for (size_t k = 0; k < n; ++k) {
            char h = s_[i_++];
            cp <<= 4;
            if (h >= '0' && h <= '9') cp |= h - '0';
            else if (h >= 'a' && h <= 'f') cp |= h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') cp |= h - 'A' + 10;
            else return std::nullopt;
          }
          append_utf8(out, cp);
          break;
        }
        // Covers \" and \\, which stand for the character itself.
        default: out += e;
      }
    }
    if (!eat('"')) return std::nullopt;
    return out;
  }

  // Encodes one code point as one to four bytes, so that an escaped name equals the same name
  // written directly. U+00E9 takes the second branch: 0xC0 | 3 is C3 and 0x80 | 0x29 is A9.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Skips a string of any form starting at i_.
  bool skip_string() {
    // Tested before the one-line form, which would take the first two of three quotes for an empty
    // string.
    if (starts("\"\"\"") || starts("'''")) {
      char q = s_[i_];
      bool basic = q == '"';
      i_ += 3;
      while (i_ < s_.size()) {
        // Steps over the escaped character too, so \" does not end the string. Literal strings
        // have no escapes and skip this branch.
        if (basic && s_[i_] == '\\') {
          i_ += 2;
        } else if (s_.substr(i_, 3) == std::string(3, q)) {
          i_ += 3;
          // TOML lets up to two quotes stand directly before the closing three. In `"""a"""""` the
          // first three after the a match, and this loop takes the remaining two.
          for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] == q; ++k) ++i_;
          return true;
        } else {
          ++i_;
        }
      }
      return false;
    }
    char q = s_[i_++];
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (q == '"' && s_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (s_[i_++] == q) return true;
    }
    return false;
  }

  // Moves past a value without interpreting it; false means it never ended, and the scan stops
  // there.
  bool skip_value() {
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '"' || c == '\'') return skip_string();
    // Arrays and inline tables may nest and span lines, so brackets are counted until the depth is
    // back at 0. Strings and comments are skipped whole, since a bracket inside them does not
    // count. Keys within an inline table are not recorded as definitions.
    if (c == '[' || c == '{') {
      int depth = 0;
      while (i_ < s_.size()) {
        char d = s_[i_];
        if (d == '"' || d == '\'') {
          if (!skip_string()) return false;
          continue;
        }
        if (d == '#') {
          while (i_ < s_.size() && s_[i_] != '\n') ++i_;
          continue;
        }
        ++i_;
        if (d == '[' || d == '{') ++depth;
        if ((d == ']' || d == '}') && --depth == 0) return true;
      }
      return false;
    }
    while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '#') ++i_;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::vector<Definition> defs_;
};

// The first field under `prefix` (in the order of `names`) that the document
// supplies in two different forms: plain key, dotted key, table header.
template <size_t N>
std::optional<std::string_view> duplicate_field(const std::vector<Definition>& defs,
                                                 const std::vector<std::string>& prefix,
                                                 const std::array<std::string_view, N>& names) {
  for (std::string_view name : names) {
    std::vector<std::string> q = prefix;
    q.emplace_back(name);
    const size_t d = q.size();
    // One bit per form: 1 for the key itself, 2 for a longer dotted key, 4 for a table header.
    // Repeats of one form set the same bit, so `options.a` and `options.b` together are no
    // duplicate.
    unsigned forms = 0;
    for (const auto& def : defs) {
      // The size test must come first, because std::equal takes its length from q alone and would
      // run past a shorter path.
      if (def.path.size() < d || !std::equal(q.begin(), q.end(), def.path.begin())) continue;
      if (def.is_header) {
        forms |= 4;
      } else if (def.header_len < d) {
        forms |= def.path.size() == d ? 1 : 2;
      }
    }
    // Example: a top-level `options.a` sets 2 and a later [options] sets 4; 6 has two bits set, so
    // `options` is reported.
    if (std::popcount(forms) >= 2) return name;
  }
  return std::nullopt;
}

Error duplicate_error(std::string_view name) { return Error(fmt::format("duplicate field `{}`", name)); }

// Parses the document (a leading byte-order mark skipped) and checks that no field
// of the record or of `socks` is supplied twice; `keep` as for parse_toml_document.
template <size_t N>
Result<std::shared_ptr<const toml::table>> parse_document(std::string_view text,
                                                          const std::array<std::string_view, N>& fields,
                                                          bool check_socks, bool keep) {
  // Done before both the parser and the scanner run, so both see the same text. A text shorter
  // than three bytes just compares unequal.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  auto find_duplicate = [&]() -> std::optional<std::string_view> {
    auto defs = DefinitionScanner(text).scan();
    if (auto d = duplicate_field(defs, {}, fields)) return d;
    if (check_socks) return duplicate_field(defs, {"socks"}, kSocksFields);
    return std::nullopt;
  };
  auto parsed = parse_toml_document(text, keep);
  // Checked before the parse result, so a repeated field gets this message even when the parser
  // has rejected the document for it.
  if (auto d = find_duplicate()) return duplicate_error(*d);
  if (!*parsed) return parsed->error();
  // The returned pointer refers to the table but shares ownership of the whole Result, which
  // therefore lives as long as a caller holds the table.
  return std::shared_ptr<const toml::table>(parsed, &parsed->value());
}

// Part of the lenient reading: a value of another type becomes an empty text and not an error.
std::string text_or_empty(const toml::node& n) {
  const auto* v = n.as_string();
  return v ? v->get() : std::string();
}

std::string at(std::string_view key, const toml::node& n) {
  return fmt::format(" for key `{}` at line {} column {}", key, n.source().begin.line, n.source().begin.column);
}

// One element that is no integer from 0 to 255 rejects the whole list. An empty array is valid and
// gives empty bytes, which differs from nullopt.
std::optional<Bytes> byte_string(const toml::node& n) {
  const auto* a = n.as_array();
  if (!a) return std::nullopt;
  Bytes out;
  for (const auto& e : *a) {
    const auto* i = e.as_integer();
    if (!i || i->get() < 0 || i->get() > 255) return std::nullopt;
    out.push_back(static_cast<uint8_t>(i->get()));
  }
  return out;
}

// All or nothing: if either half is malformed both come back empty, so a half-read pair never
// reaches the record.
std::pair<Bytes, Bytes> key_pair_of(const toml::node& n) {
  const auto* a = n.as_array();
  if (!a || a->size() != 2) return {};
  auto sk = byte_string((*a)[0]);
  auto pk = byte_string((*a)[1]);
  if (!sk || !pk) return {};
  return {std::move(*sk), std::move(*pk)};
}

// `get` returns an optional. A single value of the wrong type empties the whole map, not just its
// own entry.
template <class V, class Get>
std::unordered_map<std::string, V> map_of(const toml::node& n, Get get) {
  std::unordered_map<std::string, V> out;
  const auto* t = n.as_table();
  if (!t) return out;
  for (const auto& [k, v] : *t) {
    auto value = get(v);
    if (!value) return {};
    out.emplace(std::string(k.str()), std::move(*value));
  }
  return out;
}

// Out-of-range values become 0 and are not cut to 32 bits: 2147483648 gives 0, not a negative
// number.
int32_t int32_or_zero(const toml::node& n) {
  const auto* v = n.as_integer();
  if (!v || v->get() < INT32_MIN || v->get() > INT32_MAX) return 0;
  return static_cast<int32_t>(v->get());
}

bool is_date_time_kind(const toml::node& n) { return n.is_date() || n.is_time() || n.is_date_time(); }

std::string describe_scalar(const toml::node& n) {
  if (const auto* v = n.as_string()) {
    std::string out = "string \"";
    for (char c : v->get()) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  if (const auto* v = n.as_integer()) return fmt::format("integer `{}`", v->get());
  if (const auto* v = n.as_floating_point()) return fmt::format("floating point `{}`", v->get());
  if (const auto* v = n.as_boolean()) return fmt::format("boolean `{}`", v->get());
  return "value";
}

// Unlike the other fields, `socks` can make the whole load fail. It may be a table or an array in
// the order proxy, username, password; a date or time gives an empty record, and other scalars are
// errors.
Result<Socks5Server> socks_of(const toml::node& n) {
  Socks5Server s;
  if (const auto* t = n.as_table()) {
    for (const auto& [k, v] : *t) {
      switch (Socks5Server::field_from_name(k.str())) {
        case 0: s.proxy = text_or_empty(v); break;
        case 1: s.username = text_or_empty(v); break;
        case 2: s.password = text_or_empty(v); break;
        default: break;
      }
    }
    return s;
  }
  if (const auto* a = n.as_array()) {
    // Limits the index into the three slots below. Shorter arrays are fine: with one element only
    // the proxy is set.
    if (a->size() > 3) {
      return Error(fmt::format("invalid length {}, expected struct Socks5Server with 3 elements{}", a->size(),
                               at("socks", n)));
    }
    std::string* slots[] = {&s.proxy, &s.username, &s.password};
    for (size_t i = 0; i < a->size(); ++i) *slots[i] = text_or_empty((*a)[i]);
    return s;
  }
  if (is_date_time_kind(n)) return s;
  return Error(fmt::format("invalid type: {}, expected struct Socks5Server{}", describe_scalar(n), at("socks", n)));
}

// Copies the node under its concrete type, so the record owns its value and does not point into a
// parsed document that others may share.
std::shared_ptr<const toml::node> clone_node(const toml::node& n) {
  return n.visit([](const auto& x) -> std::shared_ptr<const toml::node> {
    return std::make_shared<const std::remove_cvref_t<decltype(x)>>(x);
  });
}

// Runs on the finished document and so covers map keys as well as values. TOML must be UTF-8; a
// file with other bytes could not be parsed again.
Result<std::string> checked(std::string doc) {
  if (!is_valid_utf8(doc)) return Error("a text of the record is not valid UTF-8");
  return doc;
}

}  // namespace

size_t Socks5Server::field_from_name(std::string_view name) { return index_of(kSocksFields, name); }
size_t Config::field_from_name(std::string_view name) { return index_of(kConfigFields, name); }
size_t Config2::field_from_name(std::string_view name) { return index_of(kConfig2Fields, name); }

// The plain lines have to come before the first header, since in TOML a line after a header
// belongs to that table. Apart from `id`, fields are written even when empty.
Result<std::string> Config::to_toml() const {
  toml_writer::Document doc;
  if (!id.empty()) doc.text_line("id", id);
  doc.text_line("enc_id", enc_id);
  doc.text_line("password", password);
  doc.text_line("salt", salt);
  doc.line("key_pair", toml_writer::array({toml_writer::byte_array(key_pair.first),
                                           toml_writer::byte_array(key_pair.second)}));
  doc.bool_line("key_confirmed", key_confirmed);
  doc.header({"keys_confirmed"});
  for (const auto& [k, v] : keys_confirmed) doc.bool_line(k, v);
  return checked(doc.take());
}

Result<std::string> Config2::to_toml() const {
  toml_writer::Document doc;
  // The options make most of the file: one growth of the text instead of many.
  size_t options_bytes = 0;
  for (const auto& [k, v] : options) options_bytes += k.size() + v.size() + 8;
  doc.reserve(256 + unlock_pin.size() + trusted_devices.size() + options_bytes);
  doc.text_line("rendezvous_server", rendezvous_server);
  doc.int_line("nat_type", nat_type);
  doc.int_line("serial", serial);
  doc.text_line("unlock_pin", unlock_pin);
  if (!trusted_devices.empty()) doc.text_line("trusted_devices", trusted_devices);
  const bool v2_table = trusted_devices_v2 && toml_writer::Document::is_table(*trusted_devices_v2);
  if (trusted_devices_v2 && !v2_table) doc.value({"trusted_devices_v2"}, *trusted_devices_v2);
  if (v2_table) doc.value({"trusted_devices_v2"}, *trusted_devices_v2);
  // Without proxy settings the table is left out entirely, so reading the file back leaves `socks`
  // unset.
  if (socks) {
    doc.header({"socks"});
    doc.text_line("proxy", socks->proxy);
    doc.text_line("username", socks->username);
    doc.text_line("password", socks->password);
  }
  // Nothing may be written after this table without a header of its own, or it would be read back
  // as an option.
  doc.header({"options"});
  for (const auto& [k, v] : options) doc.text_line(k, v);
  return checked(doc.take());
}

std::shared_ptr<const Result<toml::table>> parse_toml_document(std::string_view text, bool keep) {
  auto parse = [](std::string_view t) -> Result<toml::table> {
    // toml++ reports syntax errors by exception; they are turned into a Result here, with line and
    // column, so callers need no try block.
    try {
      return toml::parse(t);
    } catch (const toml::parse_error& e) {
      return Error(fmt::format("{} at line {} column {}", e.description(), e.source().begin.line,
                               e.source().begin.column));
    }
  };
  // Without `keep` the caller's pointer is the sole owner, and the parsed text is freed along with
  // it.
  if (!keep) return std::make_shared<const Result<toml::table>>(parse(text));
  static auto* kept = new ParseCache<Result<toml::table>>;  // never destroyed: pool threads may read at exit
  return kept->get(text, parse);
}

Result<Config> Config::from_toml(std::string_view text) {
  auto root = parse_document(text, kConfigFields, false, false);  // holds the private key: never kept
  if (!root) return std::move(root).error();
  Config c;
  // Walks the document and not the field list: unknown keys are ignored, and fields that are
  // absent keep their defaults.
  for (const auto& [k, v] : **root) {
    switch (field_from_name(k.str())) {
      case 0: c.id = text_or_empty(v); break;
      case 1: c.enc_id = text_or_empty(v); break;
      case 2: c.password = text_or_empty(v); break;
      case 3: c.salt = text_or_empty(v); break;
      case 4: c.key_pair = key_pair_of(v); break;
      case 5: {
        const auto* b = v.as_boolean();
        // A value that is not a boolean counts as not confirmed.
        c.key_confirmed = b && b->get();
        break;
      }
      case 6:
        c.keys_confirmed = map_of<bool>(v, [](const toml::node& e) -> std::optional<bool> {
          const auto* b = e.as_boolean();
          return b ? std::optional<bool>(b->get()) : std::nullopt;
        });
        break;
      default: break;
    }
  }
  return c;
}

Result<Config2> Config2::from_toml(std::string_view text) {
  auto root = parse_document(text, kConfig2Fields, true, true);
  if (!root) return std::move(root).error();
  Config2 c;
  for (const auto& [k, v] : **root) {
    switch (field_from_name(k.str())) {
      case 0: c.rendezvous_server = text_or_empty(v); break;
      case 1: c.nat_type = int32_or_zero(v); break;
      case 2: c.serial = int32_or_zero(v); break;
      case 3: c.unlock_pin = text_or_empty(v); break;
      case 4: c.trusted_devices = text_or_empty(v); break;
      // Kept in whatever shape the document has; the clone is needed because this document is
      // parsed with `keep` and may outlive or be shared beyond this call.
      case 5: c.trusted_devices_v2 = TomlValue(clone_node(v)); break;
      case 6: {
        auto s = socks_of(v);
        // The one field here whose content can reject the document; the partly filled record is
        // dropped.
        if (!s) return std::move(s).error();
        c.socks = std::move(*s);
        break;
      }
      case 7:
        c.options = map_of<std::string>(v, [](const toml::node& e) -> std::optional<std::string> {
          const auto* s = e.as_string();
          return s ? std::optional<std::string>(s->get()) : std::nullopt;
        });
        break;
      default: break;
    }
  }
  return c;
}

// Leaves out the password, the salt and the key pair, so that printing a record does not reveal
// them. A new secret field must stay out as well.
std::string Config::debug_text() const {
  std::string out = "Config { id: ";
  out += debug_quoted(id);
  out += ", enc_id: ";
  out += debug_quoted(enc_id);
  out += fmt::format(", key_confirmed: {}, keys_confirmed: {{", key_confirmed);
  bool first = true;
  for (const auto& [k, v] : keys_confirmed) {
    if (!first) out += ", ";
    first = false;
    out += debug_quoted(k);
    out += fmt::format(": {}", v);
  }
  out += "} }";
  return out;
}

}  // namespace pvk_common::config
