// The messages exchanged with the rendezvous server.
//
// Each message is described once, as a list of (field number, name, type);
// QX_PROTO_MESSAGE turns the list into a struct with public members, an
// unknown-field store, a size cache, equality and the field table that the
// codec (codec.h) walks. Field types map to wire types as follows:
//   int32_t, uint32_t, int64_t, bool     varint
//   std::string (UTF-8), Bytes          length-delimited
//   std::optional<Message>              nested message, absent or present
//   std::vector<T>                      repeated
//   Choice<Alt<N, T>...>                oneof; written after the plain fields
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/protos/wire.h"

// The type is variadic because the preprocessor splits Choice<Alt<5, int32_t>, Alt<6, bool>> at
// its commas; __VA_ARGS__ joins it again. The braces start numbers at 0 and flags at false.
#define QX_PROTO_DECLARE_FIELD(number, name, ...) __VA_ARGS__ name{};
// Each row begins with a comma, so it needs an argument before it: TextBox gives FieldTable<void ,
// FieldDesc<1, &Self::text>>.
#define QX_PROTO_TABLE_ROW(number, name, ...) , ::pvk_common::protos::FieldDesc<number, &Self::name>

// QX_FIELDS_Name must be defined first. Equality also covers unknown_fields, so messages with
// equal known fields can differ, and cached_size, whose stored value must not make a message just
// encoded differ from its decoded copy.
#define QX_PROTO_MESSAGE(Name)                                                        \
  struct Name {                                                                       \
    QX_FIELDS_##Name(QX_PROTO_DECLARE_FIELD)                                          \
    ::pvk_common::protos::UnknownFields unknown_fields{};                             \
    ::pvk_common::protos::SizeCache cached_size{};                                    \
    bool operator==(const Name&) const = default;                                     \
    static constexpr auto field_table() {                                             \
      using Self = Name;                                                              \
      return ::pvk_common::protos::FieldTable<void QX_FIELDS_##Name(QX_PROTO_TABLE_ROW)>{}; \
    }                                                                                 \
  }

namespace pvk_common::protos {

using Texts = std::vector<std::string>;

// ---- small nested messages ----

#define QX_FIELDS_TextBox(F) F(1, text, std::string)
// Serves members 17 and 26, so the field number, not the type, tells members apart. Member 26 with
// text "hi" is d2 01 04 0a 02 68 69.
QX_PROTO_MESSAGE(TextBox);

// The 64-bit pattern is presented as a signed number.
#define QX_FIELDS_Int64Box(F) F(1, value, int64_t)
// As an optional message, a box holding 0 is still written, with an empty body, so zero differs
// from absent; a plain int64_t at 0 is left out.
QX_PROTO_MESSAGE(Int64Box);

#define QX_FIELDS_NumberTextList(F) \
  F(1, number, int32_t)             \
  F(2, texts, Texts)
QX_PROTO_MESSAGE(NumberTextList);

#define QX_FIELDS_HttpHeader(F) \
  F(1, name, std::string)       \
  F(2, value, std::string)
QX_PROTO_MESSAGE(HttpHeader);

// ---- members the service builds or reads ----

#define QX_FIELDS_NatTestRequest(F) F(1, serial, int32_t)
// Serial 0 leaves an empty body, yet the member is still written (a2 01 00). Serial -1 takes ten
// varint bytes, being sign-extended to 64 bits; decoding refuses values outside int32_t, such as
// 2147483648.
QX_PROTO_MESSAGE(NatTestRequest);

#define QX_FIELDS_NatTestResponse(F) \
  F(1, port, int32_t)                \
  F(2, number_text_list, std::optional<NumberTextList>)
// A list occurring twice in the input is replaced, not merged: number 1, then a list with just
// "a", leaves number 0.
QX_PROTO_MESSAGE(NatTestResponse);

#define QX_FIELDS_KeyExchange(F)      \
  F(1, keys, std::vector<Bytes>)      \
  F(2, version, uint32_t)             \
  F(3, signed_params, Bytes)
// Empty keys are written too, so positions survive: {aa} and {} give 0a 01 aa 0a 00. Decoding does
// not look inside signed_params.
QX_PROTO_MESSAGE(KeyExchange);

#define QX_FIELDS_KeyExchangeParams(F) \
  F(1, public_key, Bytes)              \
  F(2, version, uint32_t)
// Signed inside a KeyExchange; decoded by the secured handshake only.
struct KeyExchangeParams {
  // QX_PROTO_MESSAGE closes the struct itself, leaving no place for parse_from_bytes, so the
  // members are spelled out; repeat changes to that macro here.
  QX_FIELDS_KeyExchangeParams(QX_PROTO_DECLARE_FIELD)
  UnknownFields unknown_fields;
  SizeCache cached_size;
  bool operator==(const KeyExchangeParams&) const = default;
  static constexpr auto field_table() {
    using Self = KeyExchangeParams;
    return FieldTable<void QX_FIELDS_KeyExchangeParams(QX_PROTO_TABLE_ROW)>{};
  }

  static Result<KeyExchangeParams> parse_from_bytes(std::span<const uint8_t> bytes);
};

#define QX_FIELDS_HttpProxyRequest(F)         \
  F(1, method, std::string)                   \
  F(2, path, std::string)                     \
  F(3, headers, std::vector<HttpHeader>)      \
  F(4, body, Bytes)
QX_PROTO_MESSAGE(HttpProxyRequest);

#define QX_FIELDS_HttpProxyResponse(F)        \
  F(1, status, int32_t)                       \
  F(2, headers, std::vector<HttpHeader>)      \
  F(3, body, Bytes)                           \
  F(4, error, std::string)
// body and error are separate plain fields, so both can be set, or neither. Status 0 is not
// written and reads like an unset one.
QX_PROTO_MESSAGE(HttpProxyResponse);

// ---- members that are only carried ----

#define QX_FIELDS_Variant6(F) \
  F(1, text_1, std::string)   \
  F(2, number_2, int32_t)
QX_PROTO_MESSAGE(Variant6);

#define QX_FIELDS_Variant7(F) F(2, flag_2, bool)
// Field 1 is not listed, so input 08 01 goes to unknown_fields. Varint 2 in field 2 reads as true
// and is written back as 01.
QX_PROTO_MESSAGE(Variant7);

#define QX_FIELDS_Variant8(F) \
  F(1, text_1, std::string)   \
  F(2, number_2, int32_t)     \
  F(3, text_3, std::string)   \
  F(4, number_4, int32_t)     \
  F(5, text_5, std::string)   \
  F(6, text_6, std::string)   \
  F(7, number_7, int32_t)     \
  F(8, flag_8, bool)          \
  F(9, number_9, int32_t)     \
  F(10, data_10, Bytes)       \
  F(11, text_11, std::string) \
  F(12, text_12, std::string)
QX_PROTO_MESSAGE(Variant8);

#define QX_FIELDS_Variant9(F)                     \
  F(1, data_1, Bytes)                             \
  F(2, text_2, std::string)                       \
  F(3, number_3, int32_t)                         \
  F(4, number_4, int32_t)                         \
  F(5, flag_5, bool)                              \
  F(6, number_6, int32_t)                         \
  F(7, data_7, Bytes)                             \
  F(8, int64_box_8, std::optional<Int64Box>)      \
  F(9, text_box_9, std::optional<TextBox>)        \
  F(10, text_10, std::string)
QX_PROTO_MESSAGE(Variant9);

#define QX_FIELDS_Variant10(F) \
  F(1, data_1, Bytes)          \
  F(2, text_2, std::string)    \
  F(3, text_3, std::string)    \
  F(4, number_4, int32_t)      \
  F(5, text_5, std::string)    \
  F(6, number_6, int32_t)      \
  F(7, data_7, Bytes)          \
  F(8, text_8, std::string)
QX_PROTO_MESSAGE(Variant10);

// choice: 5 number_5 or 6 flag_6.
#define QX_FIELDS_Variant11(F) \
  F(1, data_1, Bytes)          \
  F(2, data_2, Bytes)          \
  F(3, number_3, int32_t)      \
  F(4, text_4, std::string)    \
  F(7, text_7, std::string)    \
  F(8, number_8, int32_t)      \
  F(9, flag_9, bool)           \
  F(10, number_10, int32_t)    \
  F(11, data_11, Bytes)        \
  F(12, text_12, std::string)  \
  F(0, choice, Choice<Alt<5, int32_t>, Alt<6, bool>>)
// The 0 is no wire number; 5 and 6 come from the Alts. A chosen value is written even at its
// default: number_8 = 1 with number_5 = 0 gives 40 01 28 00. In input holding both, the later
// wins.
QX_PROTO_MESSAGE(Variant11);

#define QX_FIELDS_Variant12(F)                \
  F(1, data_1, Bytes)                         \
  F(2, text_2, std::string)                   \
  F(3, data_3, Bytes)                         \
  F(4, int64_box_4, std::optional<Int64Box>)  \
  F(5, text_box_5, std::optional<TextBox>)
QX_PROTO_MESSAGE(Variant12);

#define QX_FIELDS_Variant13(F) \
  F(1, data_1, Bytes)          \
  F(2, data_2, Bytes)          \
  F(3, text_3, std::string)    \
  F(4, text_4, std::string)    \
  F(5, text_5, std::string)    \
  F(6, data_6, Bytes)
QX_PROTO_MESSAGE(Variant13);

#define QX_FIELDS_Variant15(F) \
  F(1, text_1, std::string)    \
  F(2, data_2, Bytes)          \
  F(3, data_3, Bytes)          \
  F(4, text_4, std::string)    \
  F(5, flag_5, bool)
QX_PROTO_MESSAGE(Variant15);

#define QX_FIELDS_Variant16(F) \
  F(1, number_1, int32_t)      \
  F(2, number_2, int32_t)
QX_PROTO_MESSAGE(Variant16);

#define QX_FIELDS_Variant18(F)                 \
  F(1, text_1, std::string)                    \
  F(2, text_2, std::string)                    \
  F(3, data_3, Bytes)                          \
  F(4, text_4, std::string)                    \
  F(5, flag_5, bool)                           \
  F(6, text_6, std::string)                    \
  F(7, number_7, int32_t)                      \
  F(8, text_8, std::string)                    \
  F(9, int64_box_9, std::optional<Int64Box>)   \
  F(10, text_box_10, std::optional<TextBox>)   \
  F(11, text_11, std::string)
QX_PROTO_MESSAGE(Variant18);

// choice: 4 text_4 or 5 data_5; there is no field 8.
#define QX_FIELDS_Variant19(F) \
  F(1, data_1, Bytes)          \
  F(2, text_2, std::string)    \
  F(3, text_3, std::string)    \
  F(6, text_6, std::string)    \
  F(7, text_7, std::string)    \
  F(9, number_9, int32_t)      \
  F(10, data_10, Bytes)        \
  F(11, number_11, int32_t)    \
  F(12, text_12, std::string)  \
  F(0, choice, Choice<Alt<4, std::string>, Alt<5, Bytes>>)
// Input for field 8 stays in unknown_fields, so giving that number to a new field changes how such
// data is read. A chosen empty data_5 is written as 2a 00.
QX_PROTO_MESSAGE(Variant19);

#define QX_FIELDS_Variant22(F) \
  F(1, text_1, std::string)    \
  F(2, text_2, std::string)    \
  F(3, text_3, std::string)    \
  F(4, text_4, std::string)    \
  F(5, text_5, std::string)    \
  F(6, text_6, std::string)    \
  F(7, text_7, std::string)
QX_PROTO_MESSAGE(Variant22);

#define QX_FIELDS_Variant23(F) \
  F(1, text_1, std::string)    \
  F(2, texts_2, Texts)
// Empty elements are written: {"", "x"} becomes 12 00 12 01 78.
QX_PROTO_MESSAGE(Variant23);

#define QX_FIELDS_Variant24(F) F(1, data_1, Bytes)
// Copies of the message share the payload of data_1.
QX_PROTO_MESSAGE(Variant24);

#define QX_FIELDS_Variant29(F) \
  F(1, text_1, std::string)    \
  F(2, data_2, Bytes)          \
  F(3, text_3, std::string)    \
  F(4, text_4, std::string)
QX_PROTO_MESSAGE(Variant29);

// ---- the top-level message ----

// The members of RendezvousMessage: field number, member name, message type.
#define QX_RENDEZVOUS_MEMBERS(M)                    \
  M(6, variant_6, Variant6)                         \
  M(7, variant_7, Variant7)                         \
  M(8, variant_8, Variant8)                         \
  M(9, variant_9, Variant9)                         \
  M(10, variant_10, Variant10)                      \
  M(11, variant_11, Variant11)                      \
  M(12, variant_12, Variant12)                      \
  M(13, variant_13, Variant13)                      \
  M(14, variant_14, NumberTextList)                 \
  M(15, variant_15, Variant15)                      \
  M(16, variant_16, Variant16)                      \
  M(17, variant_17, TextBox)                        \
  M(18, variant_18, Variant18)                      \
  M(19, variant_19, Variant19)                      \
  M(20, nat_test_request, NatTestRequest)           \
  M(21, nat_test_response, NatTestResponse)         \
  M(22, variant_22, Variant22)                      \
  M(23, variant_23, Variant23)                      \
  M(24, variant_24, Variant24)                      \
  M(25, key_exchange, KeyExchange)                  \
  M(26, variant_26, TextBox)                        \
  M(27, http_proxy_request, HttpProxyRequest)       \
  M(28, http_proxy_response, HttpProxyResponse)     \
  M(29, variant_29, Variant29)

namespace detail {
// Void absorbs the argument before the first row's comma: void , Alt<6, Variant6>, ... becomes
// Choice<Alt<6, Variant6>, ...>.
template <class Void, class... A>
struct ChoiceOf {
  using type = Choice<A...>;
};
}  // namespace detail

#define QX_RENDEZVOUS_ALT(number, name, Type) , Alt<number, Type>
using RendezvousMessageUnion = detail::ChoiceOf<void QX_RENDEZVOUS_MEMBERS(QX_RENDEZVOUS_ALT)>::type;
#undef QX_RENDEZVOUS_ALT

// Holds at most one member: setting another discards the first, and in decoding the last one
// stays, without merging. Fill it through mut_X or set_X, then call write_to_bytes; after
// parse_from_bytes, check which() or has_X before reading.
struct RendezvousMessage {
  // Which member a message holds (None, or the member's field number).
  enum class Case : uint32_t {
    None = 0,
#define QX_RENDEZVOUS_CASE(number, name, Type) name = number,
    QX_RENDEZVOUS_MEMBERS(QX_RENDEZVOUS_CASE)
#undef QX_RENDEZVOUS_CASE
  };

  RendezvousMessageUnion union_;
  // Also receives a member number with another wire type: 30 05 is field 6 as a varint, so which()
  // stays None. Written after the member, by field number, so re-encoding can reorder the input.
  UnknownFields unknown_fields;
  // Encoding stores the body size here. For a nat_test_response whose list holds "abc", the list
  // is 5, the response 7 with that list's tag and length, and this 10, since tag 21 takes two
  // bytes.
  SizeCache cached_size;

  bool operator==(const RendezvousMessage&) const = default;
  // One row is enough, since the Alts in union_ carry the members' field numbers.
  static constexpr auto field_table() {
    return FieldTable<void, FieldDesc<0, &RendezvousMessage::union_>>{};
  }

  // The cast holds because Case and the Alts both come from QX_RENDEZVOUS_MEMBERS; add a new
  // member there.
  Case which() const { return static_cast<Case>(union_.which()); }
  // Leaves unknown_fields alone, so a cleared message can still encode to some bytes.
  void clear_member() { union_.clear(); }

  // Per member: has_X, X (the default message when another member is set),
  // mut_X (makes X the member when it is not), set_X (replaces any member)
  // and take_X (removes X and returns it).
#define QX_RENDEZVOUS_ACCESSORS(number, name, Type)                               \
  bool has_##name() const { return union_.has<number>(); }                        \
  const Type& name() const {                                                      \
    const Type* p = union_.get<number>();                                         \
    return p ? *p : default_instance<Type>();                                     \
  }                                                                               \
  Type& mut_##name() { return union_.mut<number>(); }                             \
  void set_##name(Type v) { union_.set<number>(std::move(v)); }                   \
  std::optional<Type> take_##name() { return union_.take<number>(); }
  // X() returns a reference into union_ or to the default message, so do not keep it across a
  // change of member. mut_X on an unset member makes it present, so it is written even if left
  // empty.
  QX_RENDEZVOUS_MEMBERS(QX_RENDEZVOUS_ACCESSORS)
#undef QX_RENDEZVOUS_ACCESSORS

  // The encoded message; fails only for a body of 4 GiB or more.
  Result<std::vector<uint8_t>> write_to_bytes() const;
  // Decodes the bytes of one complete frame.
  static Result<RendezvousMessage> parse_from_bytes(std::span<const uint8_t> bytes);
};

}  // namespace pvk_common::protos
