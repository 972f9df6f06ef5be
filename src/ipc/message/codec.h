// The generic JSON codec of the IPC messages: one writer and two readers (straight
// from the text, and from a held `BufferedValue`) derived from each type's
// declaration. Value types get a `Codec<T>` specialisation; records declare their
// fields with `fields()`; tagged types declare their alternatives once in a
// `std::variant` (each alternative carries its written `name`) and say whether they
// are written adjacently tagged ({"t":..,"c":..}) or externally tagged.
#pragma once


#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "libs/pvk_common/base/secret.h"
#include "libs/pvk_common/json/reader.h"
#include "libs/pvk_common/json/value.h"
#include "libs/pvk_common/json/writer.h"

namespace libquendrix::ipc::codec {

using pvk_common::json::BufferedValue;
using pvk_common::json::NumKind;
using pvk_common::json::Number;
using pvk_common::json::Reader;
using Kind = BufferedValue::Kind;
using Bytes = std::vector<uint8_t>;
using Bytes32 = std::array<uint8_t, 32>;
using StringMap = std::unordered_map<std::string, std::string>;
using BoolMap = std::unordered_map<std::string, bool>;

// Left undefined on purpose of the lookup: using a type that has no specialisation is a compile
// error. The second parameter exists for specialisations that select a group of types with
// enable_if; the constrained ones further down leave it at void.
template <class T, class = void>
struct Codec;

// These three functions deduce T so that callers need not spell it. The codecs have static members
// of the same names, which hide these inside their bodies; that is why nested values are handled
// there through codec::write, codec::read and codec::from_value.
template <class T>
void write(std::string& o, const T& v) {
  Codec<T>::write(o, v);
}
template <class T>
bool read(Reader& r, T& v) {
  return Codec<T>::read(r, v);
}
// The held value is taken by non-const reference because it is used up: strings and map keys are
// moved out of it. After a call, successful or not, `b` must not be read a second time.
template <class T>
bool from_value(BufferedValue& b, T& v) {
  return Codec<T>::from_value(b, v);
}

// ---------------------------------------------------------------- secrets and faults

// Overwrites a buffer that may have held a secret, then empties it.
using pvk_common::wipe;

// Appends one byte; when the list must grow, the old allocation is wiped before
// it is released, so no copy of a key's first bytes stays behind in freed memory.
inline void push_wiping(Bytes& v, uint8_t b) {
  // Growth is done by hand because push_back would release the old block unwiped. An empty list
  // gets room for 64 bytes, a full one of 64 moves to 128. The bytes are copied before the wipe,
  // and the swap leaves `v` with spare room, so the push_back below cannot reallocate.
  if (v.size() == v.capacity()) {
    Bytes bigger;
    bigger.reserve(v.capacity() < 32 ? 64 : 2 * v.capacity());
    bigger.assign(v.begin(), v.end());
    wipe(v);
    v.swap(bigger);
  }
  v.push_back(b);
}

// A writer that meets a value JSON cannot carry so that it reads back the same
// notes what it was here; Data::write_json clears it first and fails when it is
// set afterwards. One per thread: a message is written on one thread.
inline thread_local std::string_view write_fault;
// Keeps the first fault of a message; later ones do not replace it. The view is stored without a
// copy, so `what` must outlive the check made after writing, as a string literal does.
inline void note_write_fault(std::string_view what) {
  if (write_fault.empty()) write_fault = what;
}

inline void write_key(std::string& o, std::string_view k) {
  pvk_common::json::write_string(o, k);
  o.push_back(':');
}

// Exact name lookup: length first, then the bytes. Returns npos for no match.
template <size_t N>
constexpr size_t find_name(const std::array<std::string_view, N>& names, std::string_view s) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i].size() == s.size() && names[i] == s) return i;
  }
  return static_cast<size_t>(-1);
}
inline constexpr size_t npos = static_cast<size_t>(-1);

// Reads a JSON object into the fields of a record: `index(key)` gives the field
// a member fills (npos: the member is skipped), `read(idx)` reads the value into
// field idx. A field named twice fails. `seen` ends with a bit per field read.
template <class Index, class Read>
bool read_fields(Reader& r, uint64_t& seen, Index&& index, Read&& read) {
  // With fields a (0) and b (1), {"b":1,"a":2} takes `seen` from 0 to 2 to 3. The bit is set
  // before the value is read, and the shift needs idx below 64, which RecordCodec asserts. Success
  // does not mean that the record is complete: the caller must compare `seen` with the bits it
  // requires.
  if (!r.open_object()) return false;
  seen = 0;
  return r.for_each_member([&](std::string_view key) {
    size_t idx = index(key);
    if (idx == npos) return r.skip_value();
    if (seen & (uint64_t{1} << idx)) return false;
    seen |= uint64_t{1} << idx;
    return read(idx);
  });
}

// ---------------------------------------------------------------- scalars

template <class I>
constexpr bool is_int_v = std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                          !std::is_same_v<I, char32_t> && !std::is_same_v<I, char>;

// Range check without wrapping. For int8_t, 200 fails against 127, -128 fits and -129 fails. An
// I64 number is tested against the lower bound alone, so this relies on that kind standing for
// negative numbers. Unsigned targets refuse I64, and F64 fits no integer type.
template <class I>
bool int_fits(NumKind k, uint64_t u, int64_t i, I& out) {
  if (k == NumKind::U64) {
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return false;
    out = static_cast<I>(u);
    return true;
  }
  if constexpr (std::is_signed_v<I>) {
    if (k == NumKind::I64 && i >= static_cast<int64_t>(std::numeric_limits<I>::min())) {
      out = static_cast<I>(i);
      return true;
    }
  }
  return false;
}

inline bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

template <class I>
struct Codec<I, std::enable_if_t<is_int_v<I>>> {
  static void write(std::string& o, I v) {
    if constexpr (std::is_signed_v<I>)
      pvk_common::json::write_i64(o, v);
    else
      pvk_common::json::write_u64(o, v);
  }
  static bool read(Reader& r, I& v) {
    Number n;
    if (!starts_number(r.peek()) || !r.read_number(n)) return false;
    return int_fits(n.kind, n.u, n.i, v);
  }
  // Kinds other than U64 and I64, such as strings, null or lists, are passed on as F64, which
  // int_fits refuses; no separate type check is needed.
  static bool from_value(BufferedValue& b, I& v) { return int_fits(b.kind == Kind::U64 ? NumKind::U64 : b.kind == Kind::I64 ? NumKind::I64 : NumKind::F64, b.u, b.i, v); }
};

template <>
struct Codec<float> {
  static void write(std::string& o, float v) {
    // The fault is noted but writing goes on, so the text produced after this point must not be
    // used until write_fault has been checked.
    if (!std::isfinite(v)) note_write_fault("a float that is not finite (a cursor coordinate)");
    pvk_common::json::write_f32(o, v);
  }
  static bool read(Reader& r, float& v) {
    Number n;
    if (!starts_number(r.peek()) || !r.read_number(n)) return false;
    // Converted from the number's own digits straight to a float, whatever kind the reader gave
    // it, so integers such as 3 are accepted for a float field too.
    v = pvk_common::json::parse_float(n.text);
    return true;
  }
  static bool from_value(BufferedValue& b, float& v) {
    switch (b.kind) {
      // Large integers lose precision in the cast, since a float has 24 significant bits: 16777217
      // becomes 16777216 under the usual rounding.
      case Kind::U64: v = static_cast<float>(b.u); return true;
      case Kind::I64: v = static_cast<float>(b.i); return true;
      case Kind::F64: v = pvk_common::json::narrow_to_float(b.f); return true;
      default: return false;
    }
  }
};

template <>
struct Codec<bool> {
  static void write(std::string& o, bool v) { pvk_common::json::write_bool(o, v); }
  static bool read(Reader& r, bool& v) { return r.read_bool(v); }
  static bool from_value(BufferedValue& b, bool& v) {
    if (b.kind != Kind::Bool) return false;
    v = b.b;
    return true;
  }
};

template <>
struct Codec<std::string> {
  static void write(std::string& o, const std::string& v) { pvk_common::json::write_string(o, v); }
  static bool read(Reader& r, std::string& v) { return r.read_string(v); }
  static bool from_value(BufferedValue& b, std::string& v) {
    if (b.kind != Kind::String) return false;
    // Moves the text out instead of copying it, which leaves the held string in an unspecified
    // state.
    v = std::move(b.s);
    return true;
  }
};

// Byte lists: arrays of integers 0..255.
inline void write_bytes(std::string& o, const uint8_t* p, size_t n) {
  o.push_back('[');
  for (size_t k = 0; k < n; ++k) {
    if (k) o.push_back(',');
    pvk_common::json::write_u64(o, p[k]);
  }
  o.push_back(']');
}
// The common element of a byte list in one step: one to three digits, without
// a leading zero, of a value up to 255, right before ',' or ']'. Anything else
// (and a value it does not take) is left to the general number reader.
inline bool read_plain_byte(Reader& r, uint8_t& b) {
  const std::string_view t = r.text();
  const size_t p = r.pos();
  // At most three digits are taken, so `v` cannot exceed 999 and needs no overflow check.
  unsigned v = 0;
  size_t k = p;
  while (k < t.size() && k - p < 3 && t[k] >= '0' && t[k] <= '9') v = v * 10 + unsigned(t[k++] - '0');
  // "255," passes here. "256," is too large, "07," has a leading zero, "1234" stops at the 4
  // instead of a separator, and a leading space gives k == p; these go to the general reader. The
  // size test must come before t[k] is looked at. The reader's position has not moved yet, so the
  // fallback starts at the same byte.
  if (k == p || k >= t.size() || (t[k] != ',' && t[k] != ']') || v > 255 || (k - p > 1 && t[p] == '0'))
    return Codec<uint8_t>::read(r, b);
  r.set_pos(k);
  b = uint8_t(v);
  return true;
}

// `push` takes each byte and may return false to refuse it, which ends the array and fails the
// read. The fixed-size codec uses this to stop at a byte too many; the growing list accepts each
// one.
template <class Push>
bool read_byte_array(Reader& r, Push push) {
  if (!r.open_array()) return false;
  return r.for_each_element([&] {
    uint8_t b;
    return read_plain_byte(r, b) && push(b);
  });
}
template <class Push>
bool byte_array_from_value(BufferedValue& v, Push push) {
  // Applies the same rule to held values: an element that is not an unsigned integer up to 255
  // fails, and bytes pushed before it stay with the receiver.
  if (v.kind != Kind::Seq) return false;
  for (auto& e : v.seq) {
    if (e.kind != Kind::U64 || e.u > 255) return false;
    if (!push(static_cast<uint8_t>(e.u))) return false;
  }
  return true;
}

template <>
struct Codec<Bytes> {
  static void write(std::string& o, const Bytes& v) { write_bytes(o, v.data(), v.size()); }
  static bool read(Reader& r, Bytes& v) {
    v.clear();
    return read_byte_array(r, [&](uint8_t b) { push_wiping(v, b); return true; });
  }
  static bool from_value(BufferedValue& b, Bytes& v) {
    v.clear();
    return byte_array_from_value(b, [&](uint8_t x) { push_wiping(v, x); return true; });
  }
};

template <>
struct Codec<Bytes32> {
  static void write(std::string& o, const Bytes32& v) { write_bytes(o, v.data(), v.size()); }
  static bool read(Reader& r, Bytes32& v) {
    size_t n = 0;
    // The 33rd byte is refused before it could be stored past the end, and the count test after &&
    // runs once the array has been read, so 31 bytes fail as well. On failure `v` may already be
    // partly overwritten.
    return read_byte_array(r, [&](uint8_t b) { return n < 32 ? (v[n++] = b, true) : false; }) && n == 32;
  }
  static bool from_value(BufferedValue& b, Bytes32& v) {
    size_t n = 0;
    return byte_array_from_value(b, [&](uint8_t x) { return n < 32 ? (v[n++] = x, true) : false; }) && n == 32;
  }
};

// An immutable byte buffer that copies share. Written as a byte list; read from a
// byte list or from a string (whose UTF-8 bytes become the data, raw control
// characters allowed).
struct SharedBytes {
  // Null in a default-constructed value, which bytes() presents as an empty list. The pointee is
  // const, so holders of copies cannot change the data under each other.
  std::shared_ptr<const Bytes> p;
  SharedBytes() = default;
  explicit SharedBytes(Bytes b) : p(std::make_shared<const Bytes>(std::move(b))) {}
  const Bytes& bytes() const {
    static const Bytes kEmpty;
    return p ? *p : kEmpty;
  }
  // Compares contents, not pointers: two separate buffers with the same bytes are equal, and so
  // are a null one and an allocated empty one.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return a.bytes() == b.bytes(); }
};

template <>
struct Codec<SharedBytes> {
  static void write(std::string& o, const SharedBytes& v) { write_bytes(o, v.bytes().data(), v.bytes().size()); }
  static bool read(Reader& r, SharedBytes& v) {
    Bytes b;
    // The first character decides the form: "hi" in quotes gives the bytes 104 and 105, the same
    // as [104,105]. The string's view is copied into `b` at once, before the reader is used again.
    if (r.peek() == '"') {
      std::string_view s;
      if (!r.read_string_view(s, true)) return false;
      b.assign(s.begin(), s.end());
    } else if (!Codec<Bytes>::read(r, b)) {
      return false;
    }
    v = SharedBytes(std::move(b));
    return true;
  }
  static bool from_value(BufferedValue& bv, SharedBytes& v) {
    Bytes b;
    if (bv.kind == Kind::String) {
      b.assign(bv.s.begin(), bv.s.end());
    } else if (!Codec<Bytes>::from_value(bv, b)) {
      return false;
    }
    v = SharedBytes(std::move(b));
    return true;
  }
};

// ---------------------------------------------------------------- containers

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct Codec<std::optional<T>> {
  // An empty optional becomes null, so nesting loses a level: an optional holding an empty
  // optional also writes null and reads back as empty on the outside.
  static void write(std::string& o, const std::optional<T>& v) {
    if (v)
      codec::write(o, *v);
    else
      pvk_common::json::write_null(o);
  }
  static bool read(Reader& r, std::optional<T>& v) {
    if (r.peek() == 'n') {
      v.reset();
      return r.read_null();
    }
    // The value is built first and then filled in place, so T must be default-constructible. If
    // the read fails, `v` is left engaged with whatever was read so far.
    v.emplace();
    return codec::read(r, *v);
  }
  static bool from_value(BufferedValue& b, std::optional<T>& v) {
    if (b.kind == Kind::Null) {
      v.reset();
      return true;
    }
    v.emplace();
    return codec::from_value(b, *v);
  }
};

// list of X (byte lists have their own codec above)
template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static void write(std::string& o, const std::vector<T>& v) {
    o.push_back('[');
    for (size_t k = 0; k < v.size(); ++k) {
      if (k) o.push_back(',');
      codec::write(o, v[k]);
    }
    o.push_back(']');
  }
  static bool read(Reader& r, std::vector<T>& v) {
    v.clear();
    if (!r.open_array()) return false;
    return r.for_each_element([&] {
      // Each element is appended empty and read in place, which avoids a move. A failed element
      // stays at the end of the list half read, so the list is meaningful after success alone.
      v.emplace_back();
      return codec::read(r, v.back());
    });
  }
  static bool from_value(BufferedValue& b, std::vector<T>& v) {
    v.clear();
    if (b.kind != Kind::Seq) return false;
    v.resize(b.seq.size());
    for (size_t k = 0; k < v.size(); ++k) {
      if (!codec::from_value(b.seq[k], v[k])) return false;
    }
    return true;
  }
};

// Tuples: arrays of exactly as many elements, each by its type.
template <class Tup>
struct TupleCodec {
  static constexpr size_t N = std::tuple_size_v<Tup>;
  static void write(std::string& o, const Tup& v) {
    o.push_back('[');
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((o.append(I ? "," : ""), codec::write(o, std::get<I>(v))), ...);
    }(std::make_index_sequence<N>{});
    o.push_back(']');
  }
  static bool read(Reader& r, Tup& v) {
    if (!r.open_array()) return false;
    bool first = true;
    // The fold over && works from left to right and stops at the first failure. next_element gives
    // 1 when an element follows and 0 at the closing bracket. For a pair, [1] fails because the
    // second call gives 0, and [1,2,3] fails because the call after the fold gives 1.
    bool ok = [&]<size_t... I>(std::index_sequence<I...>) {
      return ((r.next_element(first) == 1 && codec::read(r, std::get<I>(v))) && ...);
    }(std::make_index_sequence<N>{});
    return ok && r.next_element(first) == 0;
  }
  static bool from_value(BufferedValue& b, Tup& v) {
    if (b.kind != Kind::Seq || b.seq.size() != N) return false;
    return [&]<size_t... I>(std::index_sequence<I...>) {
      return (codec::from_value(b.seq[I], std::get<I>(v)) && ...);
    }(std::make_index_sequence<N>{});
  }
};
// std::pair supports tuple_size and get just like std::tuple, so both share one codec and a pair
// is written as a two-element array.
template <class A, class B>
struct Codec<std::pair<A, B>> : TupleCodec<std::pair<A, B>> {};
template <class... T>
struct Codec<std::tuple<T...>> : TupleCodec<std::tuple<T...>> {};

// Maps of string to string or bool: objects; a repeated name keeps the later value.
template <class V>
struct Codec<std::unordered_map<std::string, V>> {
  using M = std::unordered_map<std::string, V>;
  // Members come out in the map's iteration order, which is unspecified. Equal maps can therefore
  // give different text, and written maps must not be compared as strings.
  static void write(std::string& o, const M& m) {
    o.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) o.push_back(',');
      first = false;
      write_key(o, k);
      codec::write(o, v);
    }
    o.push_back('}');
  }
  static bool read(Reader& r, M& m) {
    m.clear();
    if (!r.open_object()) return false;
    return r.for_each_member([&](std::string_view key) {
      // The name is copied before the value is read, so it does not depend on the view staying
      // valid while the reader moves on.
      std::string k(key);
      V v;
      if (!codec::read(r, v)) return false;
      m.insert_or_assign(std::move(k), std::move(v));
      return true;
    });
  }
  static bool from_value(BufferedValue& b, M& m) {
    m.clear();
    if (b.kind != Kind::Map) return false;
    for (auto& [k, bv] : b.map) {
      V v;
      if (!codec::from_value(bv, v)) return false;
      // The held members are visited in their order, and insert_or_assign overwrites, which is
      // what makes the later of two equal names win; emplace would keep the earlier one.
      m.insert_or_assign(std::move(k), std::move(v));
    }
    return true;
  }
};

// ---------------------------------------------------------------- records

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*ptr;
  using type = M;
};
// Deduces the record and member types, so that a fields() function can list its members by name
// and pointer alone. It is constexpr because the field lists are evaluated at compile time.
template <class C, class M>
constexpr Field<C, M> field(std::string_view n, M C::*p) {
  return {n, p};
}

template <class T>
concept HasFields = requires { T::fields(); };

// Position in this array is the field's index everywhere: in find_name, in with_field and as the
// bit in `seen`. The order in fields() also sets the order of written members and of the array
// form, so reordering it changes what is exchanged.
template <class T>
constexpr auto field_names() {
  constexpr auto fs = T::fields();
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(fs).name...};
  }(std::make_index_sequence<std::tuple_size_v<decltype(fs)>>{});
}

// Calls f(field) for the field at `idx`.
template <class T, class F>
bool with_field(size_t idx, F&& f) {
  constexpr auto fs = T::fields();
  return [&]<size_t... I>(std::index_sequence<I...>) {
    // Turns a run-time index into a compile-time one. The comma expression yields true once the
    // index matches, so the search stops there even if `f` failed; `ok` carries the real result.
    // An index that matches no field returns false. `f` is instantiated for each field type, so it
    // must compile for all of them.
    bool ok = false;
    (void)((idx == I && ((ok = f(std::get<I>(fs))), true)) || ...);
    return ok;
  }(std::make_index_sequence<std::tuple_size_v<decltype(fs)>>{});
}

// A record with this member is written with "t" as its first member. That name is not added to the
// field list, so unless the record has a field called "t", the reader skips the tag as an unknown
// member and does not check its value.
template <class T>
concept HasLeadingTag = requires { T::leading_tag; };
// The mere presence of the member counts, not its value: a sequence_form set to false would still
// switch the array form on.
template <class T>
concept HasSequenceForm = requires { T::sequence_form; };

// Records whose fields are all required: objects (and, where the type allows it, an
// array of the field values in order); unknown members skipped, repeats rejected.
template <class T>
struct RecordCodec {
  static constexpr auto names = field_names<T>();
  static constexpr size_t N = names.size();
  static_assert(N <= 64);
  // One bit per field: three fields give 7. Shifting a 64-bit value by 64 is undefined, hence the
  // separate case for N == 64. A record without fields gives 0, so {} is complete for it.
  static constexpr uint64_t all = N == 64 ? ~uint64_t{0} : (uint64_t{1} << N) - 1;

  static size_t field_from_name(std::string_view s) { return find_name(names, s); }

  static void write(std::string& o, const T& v) {
    o.push_back('{');
    bool first = true;
    if constexpr (HasLeadingTag<T>) {
      write_key(o, "t");
      pvk_common::json::write_string(o, T::leading_tag);
      first = false;
    }
    std::apply(
        [&](const auto&... f) {
          ((o.append(first ? "" : ","), first = false, write_key(o, f.name), codec::write(o, v.*(f.ptr))), ...);
        },
        T::fields());
    o.push_back('}');
  }
  static bool read(Reader& r, T& v) {
    if constexpr (HasSequenceForm<T>) {
      // The array form carries no names, so its elements must match fields() in order and in
      // number; a missing or extra one fails just as in TupleCodec.
      if (r.peek() == '[') {
        if (!r.open_array()) return false;
        bool first = true;
        bool ok = std::apply(
            [&](const auto&... f) { return ((r.next_element(first) == 1 && codec::read(r, v.*(f.ptr))) && ...); },
            T::fields());
        return ok && r.next_element(first) == 0;
      }
    }
    // Completeness is tested after the object ends. A field of optional type is no exception: with
    // fields a and b, {"a":1} gives 1 where 3 is needed and fails even if b is optional, which has
    // to be sent as null.
    uint64_t seen = 0;
    return read_fields(r, seen, field_from_name,
                       [&](size_t idx) {
                         return with_field<T>(idx, [&](const auto& f) { return codec::read(r, v.*(f.ptr)); });
                       }) &&
           seen == all;
  }
  static bool from_value(BufferedValue& b, T& v) {
    if constexpr (HasSequenceForm<T>) {
      if (b.kind == Kind::Seq) {
        // The size is checked first because the fold below indexes b.seq without a bounds check;
        // && guarantees that k++ runs in field order.
        if (b.seq.size() != N) return false;
        size_t k = 0;
        return std::apply([&](const auto&... f) { return (codec::from_value(b.seq[k++], v.*(f.ptr)) && ...); },
                          T::fields());
      }
    }
    if (b.kind != Kind::Map) return false;
    uint64_t seen = 0;
    // Follows the rules of read_fields for a held object, so that a record is accepted or refused
    // alike whether its tag came before or after it: unknown names are passed over and a repeated
    // one fails.
    for (auto& member : b.map) {
      size_t idx = field_from_name(member.first);
      if (idx == npos) continue;
      if (seen & (uint64_t{1} << idx)) return false;
      seen |= uint64_t{1} << idx;
      BufferedValue& val = member.second;
      if (!with_field<T>(idx, [&](const auto& f) { return codec::from_value(val, v.*(f.ptr)); })) return false;
    }
    return seen == all;
  }
};

template <HasFields T>
struct Codec<T> : RecordCodec<T> {};

// ---------------------------------------------------------------- tagged types

enum class Form : uint8_t { Adjacent, External };
// For the adjacent form, None leaves "c" out when writing, Required fails when "c" is missing, and
// Optional takes a missing "c" as the default-constructed alternative. The external form just
// separates None from the other two.
enum class Content : uint8_t { None, Required, Optional };

// As with the record markers, having a member called `unit` is enough; its value is not looked at.
template <class A>
concept UnitAlt = requires { A::unit; };
// Detects a member named `value`. AltContent tests this after UnitAlt and before the record case,
// so an alternative with named fields must not call one of them `value`, or the others would be
// ignored.
template <class A>
concept ValueAlt = requires(A a) { a.value; };

// How the content of one alternative is written and read.
template <class A>
struct AltContent {
  static constexpr Content content() {
    if constexpr (UnitAlt<A>)
      return Content::None;
    else if constexpr (ValueAlt<A>)
      return is_optional<decltype(A::value)>::value ? Content::Optional : Content::Required;
    else
      return Content::Required;
  }
  // An empty optional `value` is written as null, not left out, so the adjacent form gives
  // "c":null for it. Reading accepts that and a missing "c" alike.
  static void write(std::string& o, const A& a) {
    if constexpr (UnitAlt<A>)
      pvk_common::json::write_null(o);
    else if constexpr (ValueAlt<A>)
      codec::write(o, a.value);
    else
      RecordCodec<A>::write(o, a);
  }
  static bool read(Reader& r, A& a) {
    if constexpr (UnitAlt<A>)
      return r.read_null();
    else if constexpr (ValueAlt<A>)
      return codec::read(r, a.value);
    else
      return RecordCodec<A>::read(r, a);
  }
  static bool from_value(BufferedValue& b, A& a) {
    if constexpr (UnitAlt<A>)
      return b.kind == Kind::Null;
    else if constexpr (ValueAlt<A>)
      return codec::from_value(b, a.value);
    else
      return RecordCodec<A>::from_value(b, a);
  }
};

template <class T>
concept TaggedVariant = requires(T t) {
  T::form;
  t.v;
};

// What the tagged readers and writer need of a tagged type; derived from the
// variant for every type declared as one (a type may specialise it instead).
template <class T>
struct TaggedTraits {
  using V = decltype(T::v);
  // The position in the variant is the shared key: it indexes `names`, `contents` and the function
  // tables below, and it is the number that the held sequence form accepts as a tag. Moving an
  // alternative changes that number.
  static constexpr size_t N = std::variant_size_v<V>;
  template <size_t I>
  using Alt = std::variant_alternative_t<I, V>;

  static constexpr std::array<std::string_view, N> names = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, N>{Alt<I>::name...};
  }(std::make_index_sequence<N>{});
  static constexpr std::array<Content, N> contents = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<Content, N>{AltContent<Alt<I>>::content()...};
  }(std::make_index_sequence<N>{});

  static size_t index(const T& t) { return t.v.index(); }
  static void write_content(std::string& o, const T& t) {
    std::visit([&](const auto& a) { AltContent<std::decay_t<decltype(a)>>::write(o, a); }, t.v);
  }
  template <size_t I>
  static bool read_i(Reader& r, T& t) {
    // emplace destroys the previous alternative and builds the new one empty, then the content is
    // read into it in place. After a failed read `t` holds the new alternative partly filled; its
    // old value is gone.
    return AltContent<Alt<I>>::read(r, t.v.template emplace<I>());
  }
  template <size_t I>
  static bool value_i(BufferedValue& b, T& t) {
    return AltContent<Alt<I>>::from_value(b, t.v.template emplace<I>());
  }
  template <size_t I>
  static void empty_i(T& t) {
    t.v.template emplace<I>();
  }
  // Picks the reader for a run-time index from a table with one function per alternative. The
  // table is not bounds-checked, so callers must have ruled out npos first.
  static bool read_content(size_t i, Reader& r, T& t) {
    static constexpr auto table = []<size_t... I>(std::index_sequence<I...>) {
      return std::array<bool (*)(Reader&, T&), N>{&read_i<I>...};
    }(std::make_index_sequence<N>{});
    return table[i](r, t);
  }
  static bool content_from_value(size_t i, BufferedValue& b, T& t) {
    static constexpr auto table = []<size_t... I>(std::index_sequence<I...>) {
      return std::array<bool (*)(BufferedValue&, T&), N>{&value_i<I>...};
    }(std::make_index_sequence<N>{});
    return table[i](b, t);
  }
  // Used where there is no content to read: the alternative is replaced by a default-constructed
  // one, which also clears what `t` held before.
  static void set_empty(size_t i, T& t) {
    static constexpr auto table = []<size_t... I>(std::index_sequence<I...>) {
      return std::array<void (*)(T&), N>{&empty_i<I>...};
    }(std::make_index_sequence<N>{});
    table[i](t);
  }
};

template <class Tr>
size_t variant_from_name(std::string_view s) {
  return find_name(Tr::names, s);
}

// The value of a tag member read from the text: a name string, or a one-member
// object {"Name":null}.
template <class Tr>
bool read_tag(Reader& r, size_t& idx) {
  // On failure `idx` may be left as npos or unset, so it must not be used unless this returns
  // true. Whether the named alternative needs content is not checked here; that is up to the
  // caller.
  char c = r.peek();
  std::string_view s;
  if (c == '"') {
    if (!r.read_string_view(s)) return false;
    idx = variant_from_name<Tr>(s);
    return idx != npos;
  }
  if (c != '{' || !r.open_object()) return false;
  bool first = true;
  if (r.next_member(first, s) != 1) return false;
  idx = variant_from_name<Tr>(s);
  if (idx == npos || !r.read_null()) return false;
  return r.next_member(first, s) == 0;
}

// The value of a tag member held in a value: a name string, or a one-member map
// whose value is null or an empty map.
template <class Tr>
bool tag_from_value(BufferedValue& b, size_t& idx) {
  if (b.kind == Kind::String) {
    idx = variant_from_name<Tr>(b.s);
    return idx != npos;
  }
  if (b.kind != Kind::Map || b.map.size() != 1) return false;
  auto& m = b.map[0];
  bool empty = m.second.kind == Kind::Null || (m.second.kind == Kind::Map && m.second.map.empty());
  idx = variant_from_name<Tr>(m.first);
  return empty && idx != npos;
}

// The tag element of the held sequence form: a name or an index.
template <class Tr>
bool variant_from_value(BufferedValue& b, size_t& idx) {
  if (b.kind == Kind::String) {
    idx = variant_from_name<Tr>(b.s);
    return idx != npos;
  }
  // A number is accepted as the variant position, so with three alternatives 0 to 2 are valid and
  // 3 fails. The text reader of the same array form takes a name string and nothing else.
  if (b.kind == Kind::U64 && b.u < Tr::N) {
    idx = static_cast<size_t>(b.u);
    return true;
  }
  return false;
}

enum class Relevant { Tag, Content, End, Error };

// Advances to the next member named exactly "t" or "c", skipping all others.
inline Relevant next_relevant(Reader& r, bool& first) {
  // On Tag or Content the reader stands before that member's value, which the caller must consume
  // before calling again. `first` belongs to the object being walked and must be the same variable
  // in each call.
  std::string_view key;
  while (true) {
    int n = r.next_member(first, key);
    if (n < 0) return Relevant::Error;
    if (n == 0) return Relevant::End;
    if (key == "t") return Relevant::Tag;
    if (key == "c") return Relevant::Content;
    if (!r.skip_value()) return Relevant::Error;
  }
}

template <class T>
struct AdjacentCodec {
  using Tr = TaggedTraits<T>;
  static void write(std::string& o, const T& v) {
    size_t i = Tr::index(v);
    o += "{\"t\":";
    pvk_common::json::write_string(o, Tr::names[i]);
    if (Tr::contents[i] != Content::None) {
      o += ",\"c\":";
      Tr::write_content(o, v);
    }
    o.push_back('}');
  }
  static bool read(Reader& r, T& v) {
    char c = r.peek();
    // The array form is ["Name",content] with exactly two elements. The content cannot be left out
    // here, even for an alternative without any: that one needs null as its second element.
    if (c == '[') {
      if (!r.open_array()) return false;
      bool first = true;
      std::string_view s;
      if (r.next_element(first) != 1 || r.peek() != '"' || !r.read_string_view(s)) return false;
      size_t idx = variant_from_name<Tr>(s);
      if (idx == npos || r.next_element(first) != 1) return false;
      if (!Tr::read_content(idx, r, v)) return false;
      return r.next_element(first) == 0;
    }
    if (c != '{' || !r.open_object()) return false;
    bool first = true;
    size_t idx;
    switch (next_relevant(r, first)) {
      // With the tag first, the content can be read straight from the text into the right
      // alternative, without holding it in between.
      case Relevant::Tag:
        if (!read_tag<Tr>(r, idx)) return false;
        switch (next_relevant(r, first)) {
          case Relevant::Content:
            if (!Tr::read_content(idx, r, v)) return false;
            break;
          // The object has already been closed at this point, so this returns at once instead of
          // reaching the check for further members at the end.
          case Relevant::End:
            if (Tr::contents[idx] == Content::Required) return false;
            Tr::set_empty(idx, v);
            return true;
          default:
            return false;
        }
        break;
      case Relevant::Content: {
        // The held content may carry secrets: overwritten whatever the outcome.
        struct Held {
          BufferedValue v;
          ~Held() { pvk_common::json::wipe(v); }
        } held;
        // The content came before its tag, so its type is not known yet. It is parsed into a
        // general value and converted once the tag names the alternative; a missing tag or a
        // second "c" fails.
        if (!pvk_common::json::parse_value(r, held.v)) return false;
        if (next_relevant(r, first) != Relevant::Tag || !read_tag<Tr>(r, idx)) return false;
        if (!Tr::content_from_value(idx, held.v, v)) return false;
        break;
      }
      default:
        return false;
    }
    // Runs through the rest of the object: unknown members are skipped, while another "t" or "c"
    // makes the message fail.
    return next_relevant(r, first) == Relevant::End;
  }
  static bool from_value(BufferedValue& b, T& v) {
    size_t idx;
    if (b.kind == Kind::Seq) {
      if (b.seq.size() != 2 || !variant_from_value<Tr>(b.seq[0], idx)) return false;
      return Tr::content_from_value(idx, b.seq[1], v);
    }
    if (b.kind != Kind::Map) return false;
    // Both members are located before either is converted, because the content may come before the
    // tag that gives its type. The pointers stay valid since b.map is not changed in between.
    BufferedValue* tag = nullptr;
    BufferedValue* content = nullptr;
    for (auto& [k, m] : b.map) {
      if (k == "t") {
        if (tag) return false;
        tag = &m;
      } else if (k == "c") {
        if (content) return false;
        content = &m;
      }
    }
    // A repeated "t" or "c" anywhere rejects, so only the single pair matters.
    if (!tag || !tag_from_value<Tr>(*tag, idx)) return false;
    if (!content) {
      if (Tr::contents[idx] == Content::Required) return false;
      Tr::set_empty(idx, v);
      return true;
    }
    return Tr::content_from_value(idx, *content, v);
  }
};

template <class T>
struct ExternalCodec {
  using Tr = TaggedTraits<T>;
  static void write(std::string& o, const T& v) {
    size_t i = Tr::index(v);
    // An alternative without content becomes the bare string "Name"; the others become
    // {"Name":content}, with null as the content of an empty optional.
    if (Tr::contents[i] == Content::None) {
      pvk_common::json::write_string(o, Tr::names[i]);
      return;
    }
    o.push_back('{');
    write_key(o, Tr::names[i]);
    Tr::write_content(o, v);
    o.push_back('}');
  }
  static bool read(Reader& r, T& v) {
    char c = r.peek();
    std::string_view s;
    size_t idx;
    if (c == '"') {
      if (!r.read_string_view(s)) return false;
      idx = variant_from_name<Tr>(s);
      // A bare string is refused for an alternative that has content, even optional content: that
      // one must come as {"Name":null}.
      if (idx == npos || Tr::contents[idx] != Content::None) return false;
      Tr::set_empty(idx, v);
      return true;
    }
    if (c != '{' || !r.open_object()) return false;
    bool first = true;
    if (r.next_member(first, s) != 1) return false;
    idx = variant_from_name<Tr>(s);
    if (idx == npos) return false;
    if (Tr::contents[idx] == Content::None) {
      if (!r.read_null()) return false;
      Tr::set_empty(idx, v);
    } else if (!Tr::read_content(idx, r, v)) {
      return false;
    }
    // The object must end after its single member; a second one fails, whatever its name.
    return r.next_member(first, s) == 0;
  }
  static bool from_value(BufferedValue& b, T& v) {
    size_t idx;
    if (b.kind == Kind::String) {
      idx = variant_from_name<Tr>(b.s);
      if (idx == npos || Tr::contents[idx] != Content::None) return false;
      Tr::set_empty(idx, v);
      return true;
    }
    if (b.kind != Kind::Map || b.map.size() != 1) return false;
    auto& [name, val] = b.map[0];
    idx = variant_from_name<Tr>(name);
    if (idx == npos) return false;
    if (Tr::contents[idx] == Content::None) {
      // An empty map passes for "no content" here, in a held value, while the text reader above
      // insists on null.
      if (!(val.kind == Kind::Null || (val.kind == Kind::Map && val.map.empty()))) return false;
      Tr::set_empty(idx, v);
      return true;
    }
    return Tr::content_from_value(idx, val, v);
  }
};

// `form` must be a compile-time constant, since it selects the base class. A type that has `form`
// and `v` as well as fields() would match two specialisations and fail to compile as ambiguous.
template <TaggedVariant T>
struct Codec<T> : std::conditional_t<T::form == Form::Adjacent, AdjacentCodec<T>, ExternalCodec<T>> {};

}  // namespace libquendrix::ipc::codec
