// Protocol-buffer wire format (proto3 rules) for the message types built on
// wire.h: the primitive reader and writer, and the encoding, decoding and
// traversal derived from each message's field table.
//
// Our own runtime rather than libprotobuf: the decoding error texts, the
// per-number order of unknown fields and the limits are fixed by the protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/protos/wire.h"

namespace pvk_common::protos {

// Nested messages and groups deeper than this are refused.
inline constexpr uint32_t kRecursionLimit = 100;
// A payload declared at least this long is reported as "Truncated message"
// (not "Unexpected EOF") when it runs past the end of the input.
inline constexpr size_t kLargePayload = 10'000'000;

enum class DecodeError : uint8_t {
  None,
  UnexpectedEof,
  UnexpectedWireType,
  IncorrectTag,
  IncorrectVarint,
  InvalidUtf8,
  OverRecursionLimit,
  TruncatedMessage,
  LimitOverflow,
  NewLimitGreater,
  ValueTooLargeI32,
};

constexpr size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

constexpr uint32_t make_tag(uint32_t number, WireType wt) {
  return (number << 3) | static_cast<uint32_t>(wt);
}

constexpr size_t tag_size(uint32_t number) { return varint_size(uint64_t{number} << 3); }

// Reads one encoded message in place. Every read returns false on failure and
// keeps the first error; the caller stops at the first false.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> input) : data_(input.data()), size_(input.size()) {}

  // True when the end of the current nested body, or of the input, is reached.
  bool at_end() const { return pos_ >= end(); }
  size_t position() const { return pos_; }

  // A tag: at most five bytes, fitting 32 bits; field number 0 and wire
  // types 6 and 7 are refused.
  bool read_tag(uint32_t& number, uint32_t& wire_type);
  bool read_varint64(uint64_t& v);
  bool read_varint32(uint32_t& v);
  bool read_fixed32(uint32_t& v);
  bool read_fixed64(uint64_t& v);

  bool read(int32_t& v);
  bool read(uint32_t& v) { return read_varint32(v); }
  bool read(int64_t& v);
  bool read(bool& v);
  bool read(std::string& v);
  bool read(Bytes& v);

  // Enters a length-prefixed nested body; `saved` receives the outer end.
  bool enter_nested(size_t& saved);
  // Leaves it. A body cut short by the end of the input is refused.
  bool leave_nested(size_t saved);

  // Reads a field the message does not know into `store`; groups are read
  // past and dropped.
  bool read_unknown(uint32_t number, uint32_t wire_type, UnknownFields& store);

  bool fail(DecodeError e) {
    if (error_ == DecodeError::None) error_ = e;
    return false;
  }
  DecodeError error_code() const { return error_; }
  // The error as the caller sees it.
  Error error() const;

 private:
  static constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();
  size_t end() const { return limit_ < size_ ? limit_ : size_; }
  bool read_varint_slow(uint64_t& v);
  // Length prefix and bounds of a string, bytes or unknown payload.
  bool read_payload(std::span<const uint8_t>& out);
  bool skip_group();
  bool skip_field(uint32_t wire_type);

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t limit_ = kNoLimit;
  uint32_t depth_ = 0;
  DecodeError error_ = DecodeError::None;
  int64_t bad_value_ = 0;
};

// Writes into a buffer already sized by the size pass.
class Writer {
 public:
  explicit Writer(uint8_t* out) : p_(out) {}
  void varint(uint64_t v) {
    while (v >= 0x80) {
      *p_++ = static_cast<uint8_t>(v) | 0x80;
      v >>= 7;
    }
    *p_++ = static_cast<uint8_t>(v);
  }
  void tag(uint32_t number, WireType wt) { varint(make_tag(number, wt)); }
  void fixed32(uint32_t v) {
    for (int i = 0; i < 4; ++i) *p_++ = static_cast<uint8_t>(v >> (8 * i));
  }
  void fixed64(uint64_t v) {
    for (int i = 0; i < 8; ++i) *p_++ = static_cast<uint8_t>(v >> (8 * i));
  }
  void raw(const void* data, size_t n) {
    if (n) std::memcpy(p_, data, n);
    p_ += n;
  }
  uint8_t* position() const { return p_; }

 private:
  uint8_t* p_;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_choice : std::false_type {};
template <class... A>
struct is_choice<Choice<A...>> : std::true_type {};

}  // namespace detail

template <class T>
concept ProtoMessage = requires { T::field_table(); };

// Calls f(desc, member) for every row of M's table, in table order.
template <class M, class F>
void for_each_field(M& msg, F&& f) {
  using Plain = std::remove_const_t<M>;
  [&]<class... Rows>(FieldTable<void, Rows...>) {
    (f(Rows{}, msg.*(Rows::member)), ...);
  }(Plain::field_table());
}

template <class T>
constexpr WireType wire_type_of() {
  if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t> ||
                std::is_same_v<T, int64_t> || std::is_same_v<T, bool>)
    return WireType::Varint;
  else
    return WireType::LengthDelimited;
}

template <ProtoMessage M>
uint64_t compute_size(const M& msg);
template <ProtoMessage M>
void write_fields(Writer& w, const M& msg);
template <ProtoMessage M>
bool read_fields(Reader& r, M& msg);

uint64_t unknown_fields_size(const UnknownFields& u);
void write_unknown_fields(Writer& w, const UnknownFields& u);

// ---- single values (no tag) ----

inline uint64_t value_size(int32_t v) { return varint_size(static_cast<uint64_t>(int64_t{v})); }
inline uint64_t value_size(uint32_t v) { return varint_size(v); }
inline uint64_t value_size(int64_t v) { return varint_size(static_cast<uint64_t>(v)); }
inline uint64_t value_size(bool) { return 1; }
inline uint64_t value_size(const std::string& v) { return varint_size(v.size()) + v.size(); }
inline uint64_t value_size(const Bytes& v) { return varint_size(v.size()) + v.size(); }
template <ProtoMessage M>
uint64_t value_size(const M& m) {
  uint64_t body = compute_size(m);
  return varint_size(body) + body;
}

inline void write_value(Writer& w, int32_t v) { w.varint(static_cast<uint64_t>(int64_t{v})); }
inline void write_value(Writer& w, uint32_t v) { w.varint(v); }
inline void write_value(Writer& w, int64_t v) { w.varint(static_cast<uint64_t>(v)); }
inline void write_value(Writer& w, bool v) { w.varint(v ? 1 : 0); }
inline void write_value(Writer& w, const std::string& v) {
  w.varint(v.size());
  w.raw(v.data(), v.size());
}
inline void write_value(Writer& w, const Bytes& v) {
  w.varint(v.size());
  w.raw(v.data(), v.size());
}
template <ProtoMessage M>
void write_value(Writer& w, const M& m) {
  w.varint(m.cached_size.get());
  write_fields(w, m);
}

template <class T>
bool read_value(Reader& r, T& v) {
  return r.read(v);
}
// A nested message: read into the fresh default message `m`.
template <ProtoMessage M>
bool read_value(Reader& r, M& m) {
  size_t saved;
  if (!r.enter_nested(saved)) return false;
  if (!read_fields(r, m)) return false;
  return r.leave_nested(saved);
}

template <class T>
bool is_default(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>)
    return v.empty();
  else
    return v == T{};
}

// ---- one row of a table ----

template <uint32_t N, class T>
uint64_t field_size(const T& v) {
  if constexpr (detail::is_choice<T>::value) {
    uint64_t n = 0;
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          if constexpr (!std::is_same_v<A, std::monostate>)
            n = tag_size(A::number) + value_size(alt.value);
        },
        v.storage());
    return n;
  } else if constexpr (detail::is_optional<T>::value) {
    return v ? tag_size(N) + value_size(*v) : 0;
  } else if constexpr (detail::is_vector<T>::value) {
    uint64_t n = 0;
    for (const auto& e : v) n += tag_size(N) + value_size(e);
    return n;
  } else {
    return is_default(v) ? 0 : tag_size(N) + value_size(v);
  }
}

template <uint32_t N, class T>
void write_field(Writer& w, const T& v) {
  if constexpr (detail::is_choice<T>::value) {
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          if constexpr (!std::is_same_v<A, std::monostate>) {
            w.tag(A::number, wire_type_of<typename A::type>());
            write_value(w, alt.value);
          }
        },
        v.storage());
  } else if constexpr (detail::is_optional<T>::value) {
    if (v) {
      w.tag(N, WireType::LengthDelimited);
      write_value(w, *v);
    }
  } else if constexpr (detail::is_vector<T>::value) {
    for (const auto& e : v) {
      w.tag(N, wire_type_of<typename T::value_type>());
      write_value(w, e);
    }
  } else {
    if (!is_default(v)) {
      w.tag(N, wire_type_of<T>());
      write_value(w, v);
    }
  }
}

enum class ReadOutcome { NotMine, Done, Failed };

inline ReadOutcome outcome(bool ok) { return ok ? ReadOutcome::Done : ReadOutcome::Failed; }

// Reads the field when (number, wire type) names this row; a later
// occurrence replaces a singular value, a repeated field appends.
template <uint32_t N, class T>
ReadOutcome read_field(Reader& r, uint32_t number, uint32_t wt, T& v) {
  if constexpr (detail::is_choice<T>::value) {
    ReadOutcome out = ReadOutcome::NotMine;
    auto try_member = [&]<class A>(std::type_identity<A>) {
      using V = typename A::type;
      if (A::number != number || wt != static_cast<uint32_t>(wire_type_of<V>())) return false;
      // A later member replaces the earlier one: read into a fresh value.
      V& slot = v.template mut<A::number>();
      slot = V{};
      out = outcome(read_value(r, slot));
      return true;
    };
    [&]<class... A>(std::variant<std::monostate, A...>&) {
      (void)(try_member(std::type_identity<A>{}) || ...);
    }(v.storage());
    return out;
  } else {
    if (number != N) return ReadOutcome::NotMine;
    if constexpr (detail::is_optional<T>::value) {
      if (wt != static_cast<uint32_t>(WireType::LengthDelimited)) return ReadOutcome::NotMine;
      return outcome(read_value(r, v.emplace()));
    } else if constexpr (detail::is_vector<T>::value) {
      using E = typename T::value_type;
      if (wt != static_cast<uint32_t>(wire_type_of<E>())) return ReadOutcome::NotMine;
      return outcome(read_value(r, v.emplace_back()));
    } else {
      if (wt != static_cast<uint32_t>(wire_type_of<T>())) return ReadOutcome::NotMine;
      return outcome(read_value(r, v));
    }
  }
}

// ---- whole messages ----

// Size of the body of `msg`, stored in its size cache (and recursively in
// those of its nested messages). Bodies of 4 GiB or more cannot be encoded;
// the caller checks the total.
template <ProtoMessage M>
uint64_t compute_size(const M& msg) {
  uint64_t total = 0;
  for_each_field(msg, [&](auto row, const auto& v) { total += field_size<decltype(row)::number>(v); });
  total += unknown_fields_size(msg.unknown_fields);
  msg.cached_size.set(total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total));
  return total;
}

// The message's fields in table order (choices last), then its unknown
// fields; nested sizes come from the size caches.
template <ProtoMessage M>
void write_fields(Writer& w, const M& msg) {
  for_each_field(msg, [&](auto row, const auto& v) { write_field<decltype(row)::number>(w, v); });
  write_unknown_fields(w, msg.unknown_fields);
}

// Reads fields until the end of the current body (or of the input).
template <ProtoMessage M>
bool read_fields(Reader& r, M& msg) {
  while (!r.at_end()) {
    uint32_t number, wt;
    if (!r.read_tag(number, wt)) return false;
    ReadOutcome out = ReadOutcome::NotMine;
    [&]<class... Rows>(FieldTable<void, Rows...>) {
      (void)(((out = read_field<Rows::number>(r, number, wt, msg.*(Rows::member))) !=
              ReadOutcome::NotMine) ||
             ...);
    }(M::field_table());
    if (out == ReadOutcome::Failed) return false;
    if (out == ReadOutcome::NotMine && !r.read_unknown(number, wt, msg.unknown_fields))
      return false;
  }
  return true;
}

Error body_too_large();

// Encodes a whole message: one allocation of the exact size.
template <ProtoMessage M>
Result<std::vector<uint8_t>> encode(const M& msg) {
  uint64_t size = compute_size(msg);
  if (size > UINT32_MAX) return body_too_large();
  std::vector<uint8_t> out(size);
  Writer w(out.data());
  write_fields(w, msg);
  if (w.position() != out.data() + out.size()) std::abort();  // size pass and write pass disagree
  return out;
}

// Decodes a whole message from the bytes of one complete frame.
template <ProtoMessage M>
Result<M> decode(std::span<const uint8_t> input) {
  Reader r(input);
  M msg;
  if (!read_fields(r, msg)) return r.error();
  return msg;
}

}  // namespace pvk_common::protos
