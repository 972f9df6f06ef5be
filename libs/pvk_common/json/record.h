// Records read from JSON with the rules the product's files and messages share:
// an object whose members come in any order (others skipped, none twice) or an
// array holding the members by position. Errors are texts in the reader's
// style ("invalid length 3, expected struct UpdateSignature with 4 elements").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pvk_common/json/reader.h"

namespace pvk_common::json {

// What the next value is, as error texts name it: "map", "sequence", "string",
// "boolean `true`", "boolean `false`", "null", "number" or "end of input".
std::string value_kind(Reader& r);

// Reads one member's value; an error text on failure.
using FieldReader = std::function<std::optional<std::string>(Reader&)>;

FieldReader string_field(std::string& out);
// Integers written without fraction or exponent, within the type's range.
FieldReader u32_field(uint32_t& out);
FieldReader u64_field(uint64_t& out);
FieldReader i32_field(int32_t& out);

// A sequence: `element` reads each value in turn; its first error stops it.
std::optional<std::string> read_sequence(Reader& r, const FieldReader& element);

struct Field {
  std::string_view name;
  FieldReader read;
  bool required = true;  // an optional field keeps its default when absent
};

// One record: an object (any order, unknown members skipped, a member twice or a
// required one missing an error) or an array of the fields by position (more
// elements than fields, or fewer than the required ones, an error). Any other
// value is an error too. nullopt on success.
std::optional<std::string> read_record(Reader& r, std::string_view type, const std::vector<Field>& fields);

}  // namespace pvk_common::json
