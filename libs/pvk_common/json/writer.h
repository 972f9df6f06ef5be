// Compact JSON writing into a growable byte buffer: no whitespace anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pvk_common::json {

// A JSON string: '"' and '\' escaped, 0x08 0x09 0x0A 0x0C 0x0D as \b \t \n \f \r,
// every other byte below 0x20 as \u00xx (lower-case hex); everything else, "/",
// 0x7F and multi-byte UTF-8 included, copied unchanged.
void write_string(std::string& out, std::string_view s);
void write_u64(std::string& out, uint64_t v);
void write_i64(std::string& out, int64_t v);
inline void write_bool(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void write_null(std::string& out) { out += "null"; }

// Shortest round-trip digits laid out as a JSON number that always reads back as a
// float: plain notation while the decimal exponent stays inside the window, else
// scientific ("1e20", "1.5e-7"). Not-finite values are written as null.
// float32: plain for 10^-5 <= |v| < 10^13 (by the digit rule); float64 (TOML
// values): plain for 10^-4 ... 10^16.
void write_f32(std::string& out, float v);
void write_f64(std::string& out, double v);

}  // namespace pvk_common::json
