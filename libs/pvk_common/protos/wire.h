// Building blocks of the protocol-buffer message types: the shared byte
// payload, the unknown-field store, the size cache, choices (oneofs) and the
// field descriptors from which encoding, decoding and equality are derived.
//
// A message type is a plain struct whose fields are public members, plus
// `unknown_fields`, `cached_size` and a static `field_table()` listing each
// member once with its field number (see QX_PROTO_MESSAGE in rendezvous.h).
// The codec (codec.h) walks that table; nothing is written per message type.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace pvk_common::protos {

// An immutable byte sequence behind a shared pointer: copying a message shares
// its payloads. Compared by content.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<uint8_t> bytes) {
    if (!bytes.empty()) buf_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  }
  Bytes(std::initializer_list<uint8_t> bytes) : Bytes(std::span<const uint8_t>(bytes.begin(), bytes.size())) {}
  static Bytes copy_of(std::span<const uint8_t> bytes) { return Bytes(bytes); }
  static Bytes copy_of(std::string_view bytes) {
    return Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }

  const uint8_t* data() const { return buf_ ? buf_->data() : nullptr; }
  size_t size() const { return buf_ ? buf_->size() : 0; }
  bool empty() const { return size() == 0; }
  std::span<const uint8_t> span() const { return {data(), size()}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), size()}; }

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  explicit Bytes(std::span<const uint8_t> bytes) {
    if (!bytes.empty()) buf_ = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
  }
  std::shared_ptr<const std::vector<uint8_t>> buf_;
};

enum class WireType : uint8_t {
  Varint = 0,
  Fixed64 = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  Fixed32 = 5,
};

// Fields a message does not know, kept as read so they can be written back.
// Per field number: the 32-bit values, 64-bit values, varints and
// length-delimited payloads, each list in the order read.
class UnknownFields {
 public:
  struct Values {
    std::vector<uint32_t> fixed32;
    std::vector<uint64_t> fixed64;
    std::vector<uint64_t> varint;
    std::vector<Bytes> length_delimited;
    bool operator==(const Values&) const = default;
  };

  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }
  const std::map<uint32_t, Values>& entries() const { return fields_; }
  const Values* find(uint32_t number) const {
    auto it = fields_.find(number);
    return it == fields_.end() ? nullptr : &it->second;
  }
  void add_fixed32(uint32_t number, uint32_t v) { fields_[number].fixed32.push_back(v); }
  void add_fixed64(uint32_t number, uint64_t v) { fields_[number].fixed64.push_back(v); }
  void add_varint(uint32_t number, uint64_t v) { fields_[number].varint.push_back(v); }
  void add_length_delimited(uint32_t number, Bytes v) {
    fields_[number].length_delimited.push_back(std::move(v));
  }

  bool operator==(const UnknownFields&) const = default;

 private:
  std::map<uint32_t, Values> fields_;
};

// The encoded size of a message's body, written by the size pass of an
// encoding and read by its write pass. Not part of a message's value: it
// never affects equality. Atomic so that encoding one message from two
// threads at once is not a data race (both store the same number).
class SizeCache {
 public:
  SizeCache() = default;
  SizeCache(const SizeCache& o) : v_(o.get()) {}
  SizeCache& operator=(const SizeCache& o) {
    set(o.get());
    return *this;
  }
  uint32_t get() const { return v_.load(std::memory_order_relaxed); }
  void set(uint32_t v) const { v_.store(v, std::memory_order_relaxed); }
  bool operator==(const SizeCache&) const { return true; }

 private:
  mutable std::atomic<uint32_t> v_{0};
};

// One member of a choice: the field number and the value.
template <uint32_t N, class T>
struct Alt {
  static constexpr uint32_t number = N;
  using type = T;
  T value{};
  bool operator==(const Alt&) const = default;
};

// A choice (oneof): at most one member set; setting one clears the others.
// Members are addressed by field number.
template <class... A>
class Choice {
 public:
  using Storage = std::variant<std::monostate, A...>;

 private:
  static constexpr uint32_t numbers_[] = {0, A::number...};
  template <uint32_t N>
  static constexpr size_t index_of() {
    for (size_t i = 1; i < std::size(numbers_); ++i)
      if (numbers_[i] == N) return i;
    return 0;
  }

 public:
  template <uint32_t N>
  using type_of = typename std::variant_alternative_t<index_of<N>(), Storage>::type;

  // Field number of the member that is set, 0 when none is.
  uint32_t which() const { return numbers_[v_.index()]; }
  bool empty() const { return v_.index() == 0; }
  void clear() { v_.template emplace<0>(); }

  template <uint32_t N>
  bool has() const {
    static_assert(index_of<N>() != 0, "no such member");
    return v_.index() == index_of<N>();
  }
  // The member's value, or nullptr when another member (or none) is set.
  template <uint32_t N>
  const type_of<N>* get() const {
    auto* a = std::get_if<index_of<N>()>(&v_);
    return a ? &a->value : nullptr;
  }
  // The member's value for writing; makes it the set member (as a default
  // value) when it was not.
  template <uint32_t N>
  type_of<N>& mut() {
    if (!has<N>()) v_.template emplace<index_of<N>()>();
    return std::get<index_of<N>()>(v_).value;
  }
  template <uint32_t N>
  void set(type_of<N> value) {
    v_.template emplace<index_of<N>()>().value = std::move(value);
  }
  // Removes the member and returns it, when it was the one set.
  template <uint32_t N>
  std::optional<type_of<N>> take() {
    if (!has<N>()) return std::nullopt;
    std::optional<type_of<N>> out(std::move(std::get<index_of<N>()>(v_).value));
    clear();
    return out;
  }

  Storage& storage() { return v_; }
  const Storage& storage() const { return v_; }

  bool operator==(const Choice&) const = default;

 private:
  Storage v_;
};

// One row of a message's field table: the field number and the member.
// A choice is one row (number 0); its members carry their own numbers.
template <uint32_t N, auto Member>
struct FieldDesc {
  static constexpr uint32_t number = N;
  static constexpr auto member = Member;
};

// The rows of a message's table. The leading `void` lets a macro emit every
// row with a leading comma.
template <class Void, class... Rows>
struct FieldTable {};

// The default value of a message type, for read access to an absent member.
template <class T>
const T& default_instance() {
  static const T instance{};
  return instance;
}

}  // namespace pvk_common::protos
