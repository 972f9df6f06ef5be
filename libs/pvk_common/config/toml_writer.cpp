/*
 * Formats TOML values as text and assembles them into a document, line by line and table by table.
 * A value held as read enters through Document::value, which either writes one line or walks a
 * table recursively, giving each nested table its own header. Inside a line, inline_value picks
 * the form by node type and calls itself for arrays and, through inline_table, for tables. Keys
 * and texts both fall back on the same escaping routine when their simpler forms don't fit.
 */
#include "libs/pvk_common/config/toml_writer.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <array>
#include <cmath>

namespace pvk_common::config::toml_writer {

namespace {

constexpr bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// What each byte is to the writer: allowed in a bare key, and, in a text,
// something that rules out the plain one-line literal form ('...'): a single
// quote, a line feed or a control character other than tab.
enum : unsigned char { kBareKey = 1, kNotPlainLiteral = 2 };

// Computed at compile time. Bytes from 0x80 up get neither flag, so UTF-8 text can still be a
// plain literal, while a key containing it must be quoted.
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      t[c] |= kBareKey;
    if (c == '\'' || c == '\n' || (c != '\t' && is_control(static_cast<unsigned char>(c)))) t[c] |= kNotPlainLiteral;
  }
  return t;
}();

bool is_bare(std::string_view k) {
  // An empty key has no bare form and must be written as "".
  if (k.empty()) return false;
  for (unsigned char c : k) {
    if (!(kByteClass[c] & kBareKey)) return false;
  }
  return true;
}

// The body of a basic string; a line feed stays a line feed when `multiline`.
void escape_into(std::string& out, std::string_view s, bool multiline) {
  // Iterating as unsigned char keeps UTF-8 bytes above 0x7f out of the control range, so they are
  // copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += multiline ? "\n" : "\\n"; break;
      default:
        if (is_control(c)) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

std::string two_digits(unsigned v) { return fmt::format("{:02}", v); }

std::string format_date(const toml::date& d) {
  return fmt::format("{:04}-{:02}-{:02}", d.year, static_cast<unsigned>(d.month), static_cast<unsigned>(d.day));
}

std::string format_time(const toml::time& t) {
  std::string s = fmt::format("{:02}:{:02}:{:02}", static_cast<unsigned>(t.hour),
                              static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second));
  if (t.nanosecond != 0) {
    // Padding to nine digits keeps the place value before trailing zeros go: 1000000 ns becomes
    // "001000000", then ".001".
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s;
}

std::string format_date_time(const toml::date_time& dt) {
  std::string s = format_date(dt.date) + "T" + format_time(dt.time);
  if (dt.offset) {
    int m = dt.offset->minutes;
    if (m == 0) {
      s += "Z";
    } else {
      s += m < 0 ? "-" : "+";
      // The sign is written first and the magnitude split afterwards, so the remainder is never
      // negative: -330 gives "-05:30".
      unsigned a = static_cast<unsigned>(m < 0 ? -m : m);
      s += two_digits(a / 60) + ":" + two_digits(a % 60);
    }
  }
  return s;
}

std::string format_float(double d) {
  // Non-finite values must return before the suffix check below, which would turn "inf" into
  // "inf.0".
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);
  // A whole number such as 3.0 is formatted as "3" and would be read back as an integer without
  // the suffix; "1e+20" already reads as a float.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string inline_value(const toml::node& n, bool in_inline_table);

std::string inline_table(const toml::table& t) {
  if (t.empty()) return "{}";
  std::string s = "{ ";
  bool first = true;
  for (const auto& [k, v] : t) {
    if (!first) s += ", ";
    first = false;
    s += key(k.str()) + " = " + inline_value(v, true);
  }
  return s + " }";
}

// A value as it appears after "key = ". Inside an inline table arrays stay on one
// line, since inline tables may not span lines.
std::string inline_value(const toml::node& n, bool in_inline_table) {
  if (const auto* t = n.as_table()) return inline_table(*t);
  if (const auto* a = n.as_array()) {
    std::vector<std::string> elems;
    // Tables in an array come out as inline tables, not as [[...]] sections. A nested array of two
    // or more elements brings its own line breaks, and its elements get the same four spaces as
    // the outer ones.
    for (const auto& e : *a) elems.push_back(inline_value(e, in_inline_table));
    if (!in_inline_table) return array(elems);
    std::string s = "[";
    for (size_t i = 0; i < elems.size(); ++i) s += (i ? ", " : "") + elems[i];
    return s + "]";
  }
  if (const auto* v = n.as_string()) return text(v->get());
  if (const auto* v = n.as_integer()) return fmt::format("{}", v->get());
  if (const auto* v = n.as_floating_point()) return format_float(v->get());
  if (const auto* v = n.as_boolean()) return v->get() ? "true" : "false";
  if (const auto* v = n.as_date()) return format_date(v->get());
  if (const auto* v = n.as_time()) return format_time(v->get());
  if (const auto* v = n.as_date_time()) return format_date_time(v->get());
  return "''";
}

// True when the text is written as it is between single quotes.
bool is_plain_literal(std::string_view s) {
  for (unsigned char c : s) {
    if (kByteClass[c] & kNotPlainLiteral) return false;
  }
  return true;
}

}  // namespace

void append_key(std::string& out, std::string_view k) {
  if (is_bare(k)) {
    out += k;
    return;
  }
  out += '"';
  escape_into(out, k, false);
  out += '"';
}

std::string key(std::string_view k) {
  std::string out;
  append_key(out, k);
  return out;
}

void append_text(std::string& out, std::string_view s) {
  // Most texts have no quote, line feed or control character: they are written
  // as they are between single quotes, which is what the rules below give them.
  if (is_plain_literal(s)) {
    out += '\'';
    out += s;
    out += '\'';
    return;
  }
  // A final single quote would run into the closing delimiter, so such a text takes the escaped
  // form: it' becomes "it'".
  bool literal = !s.empty() ? s.back() != '\'' : true;
  bool has_quote = false, has_lf = false;
  size_t run = 0;
  for (unsigned char c : s) {
    if (c == '\'') {
      has_quote = true;
      // Three quotes in a row would end a ''' literal early, and a literal has no escapes to
      // prevent that.
      if (++run >= 3) literal = false;
    } else {
      run = 0;
    }
    if (c == '\n') has_lf = true;
    else if (c != '\t' && is_control(c)) literal = false;
  }
  if (literal) {
    // TOML drops a line feed directly after the opening ''', so the added one isn't part of the
    // value and a text's own leading line feed survives. A text with a quote but no line feed,
    // such as it's, stays on one line as '''it's'''.
    const std::string_view open = has_lf ? "'''\n" : has_quote ? "'''" : "'";
    const std::string_view close = has_lf || has_quote ? "'''" : "'";
    out.append(open).append(s).append(close);
    return;
  }
  out += has_lf ? "\"\"\"\n" : "\"";
  escape_into(out, s, has_lf);
  out += has_lf ? "\"\"\"" : "\"";
}

std::string text(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 6);
  append_text(out, s);
  return out;
}

std::string array(const std::vector<std::string>& elements) {
  if (elements.empty()) return "[]";
  if (elements.size() == 1) return "[" + elements[0] + "]";
  std::string out = "[";
  for (const auto& e : elements) {
    out += "\n    ";
    out += e;
    out += ',';
  }
  out += "\n]";
  return out;
}

std::string byte_array(std::span<const uint8_t> bytes) {
  std::vector<std::string> elems;
  elems.reserve(bytes.size());
  for (uint8_t b : bytes) elems.push_back(std::to_string(b));
  return array(elems);
}

// The value is copied as given, so the caller must have formatted it already; raw text belongs in
// text_line.
void Document::line(std::string_view k, std::string_view formatted_value) {
  append_key(out_, k);
  out_ += " = ";
  out_ += formatted_value;
  out_ += '\n';
}

void Document::text_line(std::string_view k, std::string_view value) {
  append_key(out_, k);
  out_ += " = ";
  append_text(out_, value);
  out_ += '\n';
}

void Document::int_line(std::string_view k, int64_t value) { line(k, std::to_string(value)); }

void Document::header(const std::vector<std::string>& path) {
  // A document that opens with a table gets no leading blank line.
  if (!out_.empty()) out_ += '\n';
  out_ += '[';
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out_ += '.';
    append_key(out_, path[i]);
  }
  out_ += "]\n";
}

bool Document::is_table(const TomlValue& v) { return v.node().is_table(); }

namespace {

// Plain entries go out before any sub-table, because a "key = value" line after a sub-table's
// header would belong to that sub-table. For path a holding x = 1 and a table b, the result is
// [a], x = 1, then [a.b] with b's entries. The path is extended for each sub-table and restored
// after it.
void write_table(Document& doc, std::vector<std::string>& path, const toml::table& t) {
  doc.header(path);
  for (const auto& [k, v] : t) {
    if (!v.is_table()) doc.line(k.str(), inline_value(v, false));
  }
  for (const auto& [k, v] : t) {
    if (const auto* sub = v.as_table()) {
      path.emplace_back(k.str());
      write_table(doc, path, *sub);
      path.pop_back();
    }
  }
}

}  // namespace

void Document::value(const std::vector<std::string>& path, const TomlValue& v) {
  if (const auto* t = v.node().as_table()) {
    std::vector<std::string> p = path;
    write_table(*this, p, *t);
  } else if (!path.empty()) {
    // Only the last path element is written, so the parent table's header must already be the
    // current one. With an empty path a non-table value writes nothing.
    line(path.back(), inline_value(v.node(), false));
  }
}

}  // namespace pvk_common::config::toml_writer
