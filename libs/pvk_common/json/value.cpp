/*
 * Builds an in-memory tree from a Reader by recursive descent, and erases such trees on request.
 * parse_value picks a branch from the next character, fills one node and calls itself for nested
 * values with the same duplicate policy. A false result can leave the output partly filled.
 */
#include "libs/pvk_common/json/value.h"

#include "libs/pvk_common/base/secret.h"

namespace pvk_common::json {

namespace {

// Room for one more element; on growth the moved-from elements are wiped before
// the old allocation goes.
template <class T, class Wipe>
void make_room(std::vector<T>& v, Wipe wipe_one) {
  // Growing here, ahead of the append, keeps the vector from reallocating by itself and freeing
  // the old block unwiped.
  if (v.size() < v.capacity()) return;
  std::vector<T> bigger;
  bigger.reserve(v.capacity() < 4 ? 4 : 2 * v.capacity());
  for (auto& e : v) bigger.push_back(std::move(e));
  // A move may leave characters behind, since short strings can live inside the string object
  // itself.
  for (auto& e : v) wipe_one(e);
  v.swap(bigger);
}

}  // namespace

void wipe(BufferedValue& v) {
  v.b = false;
  v.u = 0;
  v.i = 0;
  v.f = 0;
  pvk_common::wipe(v.s);
  for (auto& e : v.seq) wipe(e);
  for (auto& m : v.map) {
    pvk_common::wipe(m.first);
    wipe(m.second);
  }
  v.clear();
}

// `out` should be fresh: elements are appended to whatever seq or map already holds.
bool parse_value(Reader& r, BufferedValue& out, Duplicates dup) {
  using K = BufferedValue::Kind;
  switch (r.peek()) {
    case 'n':
      out.kind = K::Null;
      return r.read_null();
    case 't':
    case 'f':
      out.kind = K::Bool;
      return r.read_bool(out.b);
    case '"':
      out.kind = K::String;
      return r.read_string(out.s);
    case '[':
      if (!r.open_array()) return false;
      out.kind = K::Seq;
      return r.for_each_element([&] {
        make_room(out.seq, [](BufferedValue& e) { wipe(e); });
        out.seq.emplace_back();
        return parse_value(r, out.seq.back(), dup);
      });
    case '{':
      if (!r.open_object()) return false;
      out.kind = K::Map;
      return r.for_each_member([&](std::string_view key) {
        BufferedValue* slot = nullptr;
        // For {"a":1,"b":2,"a":3}, Keep stores three members, LastWins stores a=3 then b=2, and
        // Reject fails at the second "a" before reading its value.
        if (dup != Duplicates::Keep) {
          for (auto& m : out.map) {
            if (m.first == key) {
              if (dup == Duplicates::Reject) return false;
              slot = &m.second;
              break;
            }
          }
        }
        if (slot) {
          *slot = BufferedValue();
        } else {
          make_room(out.map, [](BufferedValue::Member& m) {
            pvk_common::wipe(m.first);
            wipe(m.second);
          });
          out.map.push_back(BufferedValue::Member{std::string(key), BufferedValue()});
          // Taken after the push, because growth moves the members and would leave an earlier
          // address dangling.
          slot = &out.map.back().second;
        }
        return parse_value(r, *slot, dup);
      });
    default: {
      Number n;
      if (!r.read_number(n)) return false;
      switch (n.kind) {
        case NumKind::U64: out.kind = K::U64; out.u = n.u; break;
        case NumKind::I64: out.kind = K::I64; out.i = n.i; break;
        case NumKind::F64: out.kind = K::F64; out.f = n.f; break;
      }
      return true;
    }
  }
}

bool parse_text(std::string_view text, BufferedValue& out, uint32_t budget, Duplicates dup) {
  Reader r(text, budget);
  return parse_value(r, out, dup) && r.at_end();
}

}  // namespace pvk_common::json
