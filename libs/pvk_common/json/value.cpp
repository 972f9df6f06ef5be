#include "libs/pvk_common/json/value.h"

namespace pvk_common::json {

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
    case '[': {
      if (!r.open_array()) return false;
      out.kind = K::Seq;
      bool first = true;
      while (true) {
        int n = r.next_element(first);
        if (n < 0) return false;
        if (n == 0) return true;
        out.seq.emplace_back();
        if (!parse_value(r, out.seq.back(), dup)) return false;
      }
    }
    case '{': {
      if (!r.open_object()) return false;
      out.kind = K::Map;
      bool first = true;
      std::string_view key;
      while (true) {
        int n = r.next_member(first, key);
        if (n < 0) return false;
        if (n == 0) return true;
        BufferedValue* slot = nullptr;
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
          out.map.push_back(BufferedValue::Member{std::string(key), BufferedValue()});
          slot = &out.map.back().second;
        }
        if (!parse_value(r, *slot, dup)) return false;
      }
    }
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
