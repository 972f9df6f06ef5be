/*
 * Fills caller-owned variables from JSON, with error texts for the caller to report. Each field
 * reader is a closure that holds a reference to its target, reads one value and returns either
 * nothing or a message. read_record runs such closures over an object by name or over an array by
 * position, and read_sequence runs one closure for every element. Targets are written as values
 * arrive, so a failure can leave some already changed and the reader in the middle of the text.
 */
#include "libs/pvk_common/json/record.h"

#include <fmt/core.h>

#include <limits>

namespace pvk_common::json {

namespace {

// An integer of type T: its own texts for another type, a fraction and a value
// out of range.
template <class T>
FieldReader integer_field(T& out, const char* name) {
  // Captures `out` by reference and `name` as a pointer, so both must live as long as the returned
  // reader.
  return [&out, name](Reader& r) -> std::optional<std::string> {
    const char c = r.peek();
    if (c != '-' && (c < '0' || c > '9')) return fmt::format("invalid type: {}, expected {}", value_kind(r), name);
    Number n;
    if (!r.read_number(n)) return std::string("invalid number");
    // Also taken by 1.0, by -0 and by integers beyond 64 bits, since read_number reports them all
    // as F64.
    if (n.kind == NumKind::F64) return fmt::format("invalid type: floating point `{}`, expected {}", n.text, name);
    // An I64 is always negative, so an unsigned T refuses it through is_signed. For int32_t,
    // 2147483647 passes the first comparison and 2147483648 fails it.
    const bool fits = n.kind == NumKind::U64 ? n.u <= uint64_t(std::numeric_limits<T>::max())
                                             : std::numeric_limits<T>::is_signed &&
                                                   n.i >= int64_t(std::numeric_limits<T>::min());
    if (!fits) return fmt::format("invalid value: integer `{}`, expected {}", n.text, name);
    out = n.kind == NumKind::U64 ? T(n.u) : T(n.i);
    return std::nullopt;
  };
}

std::string length_error(size_t got, std::string_view type, size_t want) {
  return fmt::format("invalid length {}, expected struct {} with {} element{}", got, type, want, want == 1 ? "" : "s");
}

}  // namespace

// Goes by the first character and consumes nothing but whitespace, so the value is still there to
// be read.
std::string value_kind(Reader& r) {
  switch (r.peek()) {
    case '{': return "map";
    case '[': return "sequence";
    case '"': return "string";
    case 't': return "boolean `true`";
    case 'f': return "boolean `false`";
    case 'n': return "null";
    case '\0': return "end of input";
    default: return "number";
  }
}

FieldReader string_field(std::string& out) {
  return [&out](Reader& r) -> std::optional<std::string> {
    if (r.peek() != '"') return fmt::format("invalid type: {}, expected a string", value_kind(r));
    if (!r.read_string(out)) return std::string("invalid string");
    return std::nullopt;
  };
}

FieldReader u32_field(uint32_t& out) { return integer_field(out, "u32"); }
FieldReader u64_field(uint64_t& out) { return integer_field(out, "u64"); }
FieldReader i32_field(int32_t& out) { return integer_field(out, "i32"); }

// `element` must consume exactly one value per call, because next_element looks for a comma or ']'
// straight afterwards.
std::optional<std::string> read_sequence(Reader& r, const FieldReader& element) {
  if (r.peek() != '[') return fmt::format("invalid type: {}, expected a sequence", value_kind(r));
  if (!r.open_array()) return std::string("invalid JSON");
  bool first = true;
  while (true) {
    const int n = r.next_element(first);
    if (n < 0) return std::string("invalid JSON");
    if (n == 0) return std::nullopt;
    if (auto e = element(r)) return e;
  }
}

std::optional<std::string> read_record(Reader& r, std::string_view type, const std::vector<Field>& fields) {
  if (r.peek() == '[') {
    if (!r.open_array()) return std::string("invalid JSON");
    bool first = true;
    size_t i = 0;
    while (true) {
      const int n = r.next_element(first);
      if (n < 0) return std::string("invalid JSON");
      if (n == 0) break;
      // Stops at the first surplus element, so five elements for two fields are reported as length
      // 3.
      if (i == fields.size()) return length_error(i + 1, type, fields.size());
      if (auto e = fields[i].read(r)) return e;
      ++i;
    }
    // Missing elements are tolerated at the end as long as none of their fields is required.
    for (size_t k = i; k < fields.size(); ++k)
      if (fields[k].required) return length_error(i, type, fields.size());
    return std::nullopt;
  }
  if (r.peek() != '{') return fmt::format("invalid type: {}, expected struct {}", value_kind(r), type);
  if (!r.open_object()) return std::string("invalid JSON");
  std::vector<bool> seen(fields.size());
  std::optional<std::string> error;
  const bool ok = r.for_each_member([&](std::string_view key) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (key != fields[i].name) continue;
      if (seen[i]) {
        error = fmt::format("duplicate field `{}`", key);
        return false;
      }
      seen[i] = true;
      // `key` may be a view into the reader's scratch buffer, which reading the value can
      // overwrite, so it must not be used after this call.
      error = fields[i].read(r);
      return !error;
    }
    // Unknown members are skipped but still have to be well-formed; repeated unknown names are not
    // noticed.
    return r.skip_value();
  });
  // Comes before the `ok` test because a failing field also makes the walk return false, and its
  // own message says more than the general one.
  if (error) return error;
  if (!ok) return std::string("invalid JSON");
  for (size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && fields[i].required) return fmt::format("missing field `{}`", fields[i].name);
  return std::nullopt;
}

}  // namespace pvk_common::json
