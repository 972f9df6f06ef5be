// A JSON value held in memory exactly as parsed: members keep their text order and
// (unless the caller's policy says otherwise) their repeats.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "libs/pvk_common/json/reader.h"

namespace pvk_common::json {

class BufferedValue {
 public:
  enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Seq, Map };
  struct Member;  // a map member: name and value

  Kind kind = Kind::Null;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<BufferedValue> seq;
  std::vector<Member> map;

  bool is_null() const { return kind == Kind::Null; }
  bool is_map() const { return kind == Kind::Map; }
  bool is_seq() const { return kind == Kind::Seq; }
  bool is_string() const { return kind == Kind::String; }
  // Special members are defined once Member is complete (below).
  BufferedValue();
  ~BufferedValue();
  BufferedValue(const BufferedValue&);
  BufferedValue(BufferedValue&&) noexcept;
  BufferedValue& operator=(const BufferedValue&);
  BufferedValue& operator=(BufferedValue&&) noexcept;

  // Releases everything held; the value becomes null.
  void clear();
};

struct BufferedValue::Member {
  std::string first;
  BufferedValue second;
};

inline BufferedValue::BufferedValue() = default;
inline BufferedValue::~BufferedValue() = default;
inline BufferedValue::BufferedValue(const BufferedValue&) = default;
inline BufferedValue::BufferedValue(BufferedValue&&) noexcept = default;
inline BufferedValue& BufferedValue::operator=(const BufferedValue&) = default;
inline BufferedValue& BufferedValue::operator=(BufferedValue&&) noexcept = default;
inline void BufferedValue::clear() { *this = BufferedValue(); }

// What a map does with a member name met twice.
enum class Duplicates : uint8_t {
  Keep,      // keep both, in text order
  Reject,    // the parse fails
  LastWins,  // the later value replaces the earlier one, at the earlier place
};

// Overwrites every string, member name and number held (for values that may carry
// secrets), then releases them; the value becomes null.
void wipe(BufferedValue& v);

// Parses one value at the reader's position. Every array and object takes a unit
// of the reader's budget while it is open. When a sequence or map outgrows its
// allocation, the elements left behind in the old one are wiped.
bool parse_value(Reader& r, BufferedValue& out, Duplicates dup = Duplicates::Keep);

// Parses a whole text: one value, then only whitespace.
bool parse_text(std::string_view text, BufferedValue& out, uint32_t budget,
                Duplicates dup = Duplicates::Keep);

}  // namespace pvk_common::json
