// The TOML writer of the configuration files. The files have a fixed byte layout
// (key order, string forms, array indentation) that general TOML writers do not
// give, so the project writes them itself; reading goes through toml++.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pvk_common/config/toml_value.h"

namespace pvk_common::config::toml_writer {

// A key: bare when made only of ASCII letters, digits, "-" and "_", otherwise a
// double-quoted basic string.
std::string key(std::string_view k);
void append_key(std::string& out, std::string_view k);

// A text value: a literal string ('...', '''...''' or the multi-line ''' form)
// when the text allows it, otherwise a (multi-line when it has a line feed) basic
// string with escapes.
std::string text(std::string_view s);
void append_text(std::string& out, std::string_view s);

// An array of already formatted elements: "[]" or "[x]" when it has fewer than two
// elements, otherwise one element per line, four spaces in, each followed by ",".
std::string array(const std::vector<std::string>& elements);

// An array of byte values, as decimal integers.
std::string byte_array(std::span<const uint8_t> bytes);

// Builds a document: plain lines ("key = value") and table headers, each header
// after a blank line.
class Document {
 public:
  void line(std::string_view k, std::string_view formatted_value);
  void text_line(std::string_view k, std::string_view value);  // formats straight into the document
  void bool_line(std::string_view k, bool value) { line(k, value ? "true" : "false"); }
  void int_line(std::string_view k, int64_t value);
  // "[a.b]" with each path element formatted as a key.
  void header(const std::vector<std::string>& path);
  // A TOML value held as read: a plain line for scalars and arrays, a table (plain
  // entries first, then sub-tables) for a table value.
  void value(const std::vector<std::string>& path, const TomlValue& v);
  // True when `v` is written as a table rather than as a plain line.
  static bool is_table(const TomlValue& v);

  void reserve(size_t bytes) { out_.reserve(bytes); }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace pvk_common::config::toml_writer
