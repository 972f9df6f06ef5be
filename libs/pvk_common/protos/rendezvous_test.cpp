// Encoding and decoding of rendezvous messages: golden bytes, decoding rules,
// the error texts and limits.
#include "libs/pvk_common/protos/rendezvous.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace pvk_common::protos {
namespace {

std::vector<uint8_t> unhex(const std::string& hex) {
  std::string clean;
  for (char c : hex)
    if (c != ' ') clean += c;
  std::string raw = qx_test::from_hex(clean);
  return {raw.begin(), raw.end()};
}

std::string hex(const std::vector<uint8_t>& bytes) {
  return qx_test::to_hex(std::string(bytes.begin(), bytes.end()));
}

std::string encode_hex(const RendezvousMessage& m) {
  auto out = m.write_to_bytes();
  EXPECT_TRUE(out.ok());
  return out.ok() ? hex(*out) : "<error>";
}

RendezvousMessage parse_ok(const std::string& hex_input) {
  auto r = RendezvousMessage::parse_from_bytes(unhex(hex_input));
  EXPECT_TRUE(r.ok()) << hex_input << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : RendezvousMessage{};
}

// Each case: a message and its encoding worked out by hand from the wire
// rules. The encoding must come out exactly, and decode back to the message.
TEST(RendezvousCodec, GoldenEncodings) {
  struct Case {
    const char* what;
    std::function<void(RendezvousMessage&)> build;
    const char* expected;
  };
  const Case cases[] = {
      {"default message", [](RendezvousMessage&) {}, ""},
      {"nat_test_request serial 3",
       [](RendezvousMessage& m) { m.mut_nat_test_request().serial = 3; }, "a2 01 02 08 03"},
      {"nat_test_request serial 0: member written, default field not",
       [](RendezvousMessage& m) { m.set_nat_test_request({}); }, "a2 01 00"},
      {"key_exchange", [](RendezvousMessage& m) { m.set_key_exchange({}); }, "ca 01 00"},
      {"variant_6", [](RendezvousMessage& m) { m.set_variant_6({}); }, "32 00"},
      {"int32 -1 takes ten bytes",
       [](RendezvousMessage& m) { m.mut_nat_test_request().serial = -1; },
       "a2 01 0b 08 ff ff ff ff ff ff ff ff ff 01"},
      {"bool written as 01", [](RendezvousMessage& m) { m.mut_variant_7().flag_2 = true; },
       "3a 02 10 01"},
      {"choice member written after the plain fields, even at its default",
       [](RendezvousMessage& m) {
         auto& v = m.mut_variant_11();
         v.number_8 = 1;
         v.choice.set<5>(0);
       },
       "5a 04 40 01 28 00"},
      {"empty bytes choice member is written",
       [](RendezvousMessage& m) {
         auto& v = m.mut_variant_19();
         v.text_2 = "a";
         v.choice.set<5>(Bytes{});
       },
       "9a 01 05 12 01 61 2a 00"},
      {"empty repeated string element is written",
       [](RendezvousMessage& m) { m.mut_variant_23().texts_2 = {"", "x"}; },
       "ba 01 05 12 00 12 01 78"},
      {"present empty nested message is written",
       [](RendezvousMessage& m) { m.mut_nat_test_response().number_text_list.emplace(); },
       "aa 01 02 12 00"},
      {"key exchange fields in order",
       [](RendezvousMessage& m) {
         auto& k = m.mut_key_exchange();
         k.keys = {Bytes{0xaa}, Bytes{}};
         k.version = 1;
         k.signed_params = Bytes{0x01, 0x02};
       },
       "ca 01 0b 0a 01 aa 0a 00 10 01 1a 02 01 02"},
      {"headers in order",
       [](RendezvousMessage& m) {
         auto& r = m.mut_http_proxy_request();
         r.method = "GET";
         r.headers.push_back({.name = "a", .value = "1"});
         r.headers.push_back({.name = "b", .value = ""});
       },
       "da 01 12 0a 03 47 45 54 1a 06 0a 01 61 12 01 31 1a 03 0a 01 62"},
      {"TextBox serves two members",
       [](RendezvousMessage& m) { m.mut_variant_26().text = "hi"; }, "d2 01 04 0a 02 68 69"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RendezvousMessage m;
    c.build(m);
    std::string expected = unhex(c.expected).empty() ? "" : hex(unhex(c.expected));
    EXPECT_EQ(encode_hex(m), expected);
    EXPECT_EQ(parse_ok(c.expected), m);
  }
}

TEST(RendezvousCodec, SizeCachesHoldBodySizes) {
  RendezvousMessage m;
  m.mut_nat_test_response().number_text_list.emplace().texts = {"abc"};
  ASSERT_TRUE(m.write_to_bytes().ok());
  EXPECT_EQ(m.cached_size.get(), 10u);
  EXPECT_EQ(m.nat_test_response().cached_size.get(), 7u);
  EXPECT_EQ(m.nat_test_response().number_text_list->cached_size.get(), 5u);
}

TEST(RendezvousMessageApi, MembersReplaceEachOther) {
  RendezvousMessage m;
  EXPECT_EQ(m.which(), RendezvousMessage::Case::None);
  EXPECT_EQ(m.nat_test_request().serial, 0);  // default view of an absent member
  m.mut_variant_6().text_1 = "x";
  m.mut_nat_test_request().serial = 7;
  EXPECT_EQ(m.which(), RendezvousMessage::Case::nat_test_request);
  EXPECT_FALSE(m.has_variant_6());
  // Two members of the same type are still distinct members.
  m.set_variant_17(TextBox{.text = "a"});
  EXPECT_TRUE(m.has_variant_17());
  EXPECT_FALSE(m.has_variant_26());
  EXPECT_EQ(m.variant_26().text, "");
  auto taken = m.take_variant_17();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->text, "a");
  EXPECT_EQ(m.which(), RendezvousMessage::Case::None);
  EXPECT_FALSE(m.take_variant_17().has_value());

  // Copies share byte payloads.
  m.mut_variant_24().data_1 = Bytes{1, 2, 3};
  RendezvousMessage copy = m;
  EXPECT_EQ(copy.variant_24().data_1.data(), m.variant_24().data_1.data());
  EXPECT_EQ(copy, m);
}

// Decoding rules, each checked on the decoded value and on re-encoding.
TEST(RendezvousCodec, DecodingRules) {
  // Zero bytes: no member.
  EXPECT_EQ(parse_ok("").which(), RendezvousMessage::Case::None);

  // Top-level fields that are not members are kept as unknown fields.
  struct NotMember {
    const char* input;
    uint32_t number;
  } not_members[] = {
      {"08 05", 1}, {"2a 01 61", 5}, {"f2 01 00", 30},  // numbers outside 6..29
      {"30 05", 6}, {"a5 01 01 02 03 04", 20},           // member numbers with other wire types
  };
  for (const auto& c : not_members) {
    SCOPED_TRACE(c.input);
    auto m = parse_ok(c.input);
    EXPECT_EQ(m.which(), RendezvousMessage::Case::None);
    EXPECT_NE(m.unknown_fields.find(c.number), nullptr);
    EXPECT_EQ(encode_hex(m), hex(unhex(c.input)));
  }

  // Unknown fields inside members.
  auto v7 = parse_ok("3a 02 08 01");  // field 1 of Variant7 does not exist
  ASSERT_TRUE(v7.has_variant_7());
  EXPECT_FALSE(v7.variant_7().flag_2);
  ASSERT_NE(v7.variant_7().unknown_fields.find(1), nullptr);
  EXPECT_EQ(v7.variant_7().unknown_fields.find(1)->varint, std::vector<uint64_t>{1});
  auto v19 = parse_ok("9a 01 02 40 07");  // nor field 8 of Variant19
  ASSERT_NE(v19.variant_19().unknown_fields.find(8), nullptr);

  // Later choice members replace earlier ones.
  auto v11a = parse_ok("5a 04 28 09 30 01");
  EXPECT_EQ(v11a.variant_11().choice.which(), 6u);
  EXPECT_EQ(*v11a.variant_11().choice.get<6>(), true);
  auto v11b = parse_ok("5a 04 30 01 28 09");
  EXPECT_EQ(v11b.variant_11().choice.which(), 5u);
  EXPECT_EQ(*v11b.variant_11().choice.get<5>(), 9);

  // A later scalar replaces; a bool varint 2 is true and is written back as 01.
  EXPECT_EQ(parse_ok("a2 01 04 08 03 08 05").nat_test_request().serial, 5);
  auto b = parse_ok("3a 02 10 02");
  EXPECT_TRUE(b.variant_7().flag_2);
  EXPECT_EQ(encode_hex(b), "3a021001");

  // Repeated messages append in order.
  auto three = parse_ok("da 01 0f 1a 03 0a 01 61 1a 03 0a 01 62 1a 03 0a 01 63");
  ASSERT_EQ(three.http_proxy_request().headers.size(), 3u);
  EXPECT_EQ(three.http_proxy_request().headers[0].name, "a");
  EXPECT_EQ(three.http_proxy_request().headers[2].name, "c");

  // A nested message given twice is replaced, not merged.
  auto twice = parse_ok("aa 01 09 12 02 08 01 12 03 12 01 61");
  ASSERT_TRUE(twice.nat_test_response().number_text_list.has_value());
  EXPECT_EQ(twice.nat_test_response().number_text_list->number, 0);
  EXPECT_EQ(twice.nat_test_response().number_text_list->texts, Texts{"a"});

  // A later member replaces the earlier one, of any kind.
  auto last = parse_ok("32 02 10 01 a2 01 02 08 03");
  EXPECT_EQ(last.which(), RendezvousMessage::Case::nat_test_request);
  auto same = parse_ok("32 02 10 01 32 00");
  EXPECT_EQ(same.variant_6().number_2, 0);

  // int32 -1 from ten bytes; bytes fields take any byte.
  EXPECT_EQ(parse_ok("a2 01 0b 08 ff ff ff ff ff ff ff ff ff 01").nat_test_request().serial, -1);
  EXPECT_EQ(parse_ok("c2 01 03 0a 01 ff").variant_24().data_1, Bytes{0xff});
  // Groups in unknown data are read past and dropped.
  auto grouped = parse_ok("0b 08 01 13 14 0c a2 01 00");
  EXPECT_TRUE(grouped.unknown_fields.empty());
  EXPECT_TRUE(grouped.has_nat_test_request());
}

// Unknown fields come back after the known ones; per field number the
// 32-bit values, 64-bit values, varints, then length-delimited payloads.
TEST(RendezvousCodec, UnknownFieldOrder) {
  const char* input =
      "c0 02 01"                    // 40 varint 1
      "1a 02 61 62"                 // 3 bytes "ab"
      "c5 02 01 00 00 00"           // 40 fixed32 1
      "18 07"                       // 3 varint 7
      "c1 02 02 00 00 00 00 00 00 00"  // 40 fixed64 2
      "1d 03 00 00 00"              // 3 fixed32 3
      "c2 02 00"                    // 40 bytes ""
      "18 08"                       // 3 varint 8
      "a2 01 04 48 02 08 03";       // member: unknown 9 varint 2, then serial 3
  auto m = parse_ok(input);
  ASSERT_EQ(m.nat_test_request().serial, 3);
  EXPECT_EQ(encode_hex(m), hex(unhex("a2 01 04 08 03 48 02"
                                     "1d 03 00 00 00 18 07 18 08 1a 02 61 62"
                                     "c5 02 01 00 00 00 c1 02 02 00 00 00 00 00 00 00 c0 02 01 c2 02 00")));
  EXPECT_EQ(parse_ok(encode_hex(m)), m);
}

TEST(RendezvousCodec, ErrorTexts) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"32", "Unexpected EOF"},
      {"a2", "Unexpected EOF"},                      // inside a tag
      {"08", "Unexpected EOF"},                      // inside a varint
      {"08 80", "Unexpected EOF"},
      {"0d 01 02", "Unexpected EOF"},                // 32-bit value
      {"09 01 02 03 04 05 06 07", "Unexpected EOF"},  // 64-bit value
      {"12 05 61", "Unexpected EOF"},                // unknown payload past the input
      {"12 fe ac e2 04", "Unexpected EOF"},          // 9,999,998 bytes declared
      {"12 80 ad e2 04 61", "Truncated message"},    // 10,000,000 bytes declared
      {"32 03 0a 05 61 61 61 61 61", "Truncated message"},  // past the member's body
      {"32 03 12 05 61 61 61 61 61", "Truncated message"},  // unknown payload, same
      {"0b 08 01", "Unexpected EOF"},                // group never ended
      {"32 05 10 01", "Unexpected EOF"},             // member cut short between fields
      {"4a 05 4a 03 0a 01", "Unexpected EOF"},       // nested box cut short
      {"07", "Incorrect tag"},
      {"00", "Incorrect tag"},
      {"0e", "Incorrect tag"},
      {"0b 06 0c", "Incorrect tag"},                 // inside a skipped group
      {"32 01 00", "Incorrect tag"},
      {"0c", "Unexpected wire type"},
      {"32 01 0c", "Unexpected wire type"},
      {"a4 01", "Unexpected wire type"},             // a member number as end-group
      {"08 ff ff ff ff ff ff ff ff ff 02", "Incorrect varint"},
      {"08 ff ff ff ff ff ff ff ff ff 80 01", "Incorrect varint"},
      {"80 80 80 80 80 01", "Incorrect varint"},     // tag of six bytes
      {"ff ff ff ff 1f", "Incorrect varint"},        // tag above 32 bits
      {"ca 01 07 10 80 80 80 80 80 00", "Incorrect varint"},  // uint32 of six bytes
      {"12 80 80 80 80 10", "Incorrect varint"},     // payload length above 32 bits
      {"32 03 0a 01 ff", "Invalid UTF-8 sequence"},
      {"32 04 0a 02 c0 af", "Invalid UTF-8 sequence"},  // overlong form
      {"32 ff ff ff ff ff ff ff ff ff 01", "Limit overflow"},
      {"4a 02 4a 05", "New limit must not be greater than current limit"},
      {"a2 01 06 08 80 80 80 80 08", "Value too large for i32: 2147483648"},
      {"a2 01 0b 08 ff ff ff ff f7 ff ff ff ff 01", "Value too large for i32: -2147483649"},
  };
  for (const auto& c : cases) {
    auto r = RendezvousMessage::parse_from_bytes(unhex(c.input));
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(fmt::format("{}", r.error()), c.error) << c.input;
  }
}

// Payloads of 10,000,000 bytes and more decode when they are all present;
// the output is allocated once at its exact size. Cut short, such a payload
// is reported as "Truncated message".
TEST(RendezvousCodec, LargePayload) {
  RendezvousMessage m;
  std::vector<uint8_t> big(10'000'001, 0x5a);
  big.back() = 0x01;
  m.mut_variant_24().data_1 = Bytes(big);
  auto out = m.write_to_bytes();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->size(), 2 + 4 + 1 + 4 + big.size());
  EXPECT_EQ(out->capacity(), out->size());
  auto back = RendezvousMessage::parse_from_bytes(*out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
  out->pop_back();
  auto cut = RendezvousMessage::parse_from_bytes(*out);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "Truncated message");
}

TEST(RendezvousCodec, NestingLimit) {
  auto nest = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "0b";
    for (int i = 0; i < depth; ++i) s += "0c";
    return s;
  };
  // At the top level, 100 nested groups are read; the 101st is refused.
  EXPECT_TRUE(RendezvousMessage::parse_from_bytes(unhex(nest(100))).ok());
  auto r = RendezvousMessage::parse_from_bytes(unhex(nest(101)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Over recursion limit");

  // Inside a member (depth 1) one level fewer is left.
  auto in_member = [&](int depth) {
    std::string body = nest(depth);
    size_t len = body.size() / 2;  // two-byte varint: 128 <= len < 16384
    return "32" + hex({static_cast<uint8_t>(0x80 | (len & 0x7f)), static_cast<uint8_t>(len >> 7)}) + body;
  };
  EXPECT_TRUE(RendezvousMessage::parse_from_bytes(unhex(in_member(99))).ok());
  auto r2 = RendezvousMessage::parse_from_bytes(unhex(in_member(100)));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "Over recursion limit");
}

TEST(KeyExchangeParamsCodec, Decodes) {
  auto p = KeyExchangeParams::parse_from_bytes(unhex("0a 02 aa bb 10 01 18 05"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->public_key, (Bytes{0xaa, 0xbb}));
  EXPECT_EQ(p->version, 1u);
  EXPECT_NE(p->unknown_fields.find(3), nullptr);
  auto bad = KeyExchangeParams::parse_from_bytes(unhex("0a 05 aa"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Unexpected EOF");
}

}  // namespace
}  // namespace pvk_common::protos
