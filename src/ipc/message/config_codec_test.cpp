/*
 * Checks how a pair of configuration records is read from and written to SyncConfig messages. The
 * helpers wrap JSON content in a frame twice, with the type tag before or after the content,
 * because the two orders take different reading paths that do not always agree. Table rows then
 * compare a one-line summary of the outcome on each path. Other cases send TOML values through a
 * read and a write and compare the text, or check which empty members the written form leaves out.
 */
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <string>
#include <vector>

#include "src/ipc/message/config_codec.h"
#include "src/ipc/message/data.h"

namespace libquendrix::ipc {
namespace {

using pvk_common::config::Config;
using pvk_common::config::Config2;
using pvk_common::config::TomlValue;

// The SyncConfig records of a frame, on the road the member order selects.
std::optional<std::pair<Config, Config2>> records(const std::string& frame) {
  // An empty result means that the frame was rejected. A frame accepted with null content gives a
  // pair of default records instead, so the two outcomes stay distinct.
  auto d = data_from_frame(frame);
  if (!d) return std::nullopt;
  auto& p = std::get<Data::SyncConfig>(d->v).value;
  if (!p) return std::pair<Config, Config2>{};
  return *p;
}
// The tag comes first, so the content's type is known when the reader reaches it and the records
// are read straight from the text.
std::optional<std::pair<Config, Config2>> direct(const std::string& content) {
  return records(R"({"t":"SyncConfig","c":)" + content + "}");
}
// The content comes before the tag, so it has to be buffered until its type is known and is then
// converted by the from_value functions.
std::optional<std::pair<Config, Config2>> held(const std::string& content) {
  return records(R"({"c":)" + content + R"(,"t":"SyncConfig"})");
}

TEST(ConfigRecords, PairShape) {
  for (auto road : {direct, held}) {
    EXPECT_FALSE(road("[]"));
    EXPECT_FALSE(road("[{}]"));
    EXPECT_FALSE(road("[{},{},{}]"));
    EXPECT_FALSE(road("{}"));
    // Leniency applies to the members of a record, not to the record itself: null in place of
    // Config rejects the pair.
    EXPECT_FALSE(road("[null,{}]"));
    auto r = road("[{},{}]");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, Config{});
    EXPECT_EQ(r->second, Config2{});
    auto seq = road(R"([["x"],[]])");
    ASSERT_TRUE(seq);
    EXPECT_EQ(seq->first.id, "x");
    // Seven acceptable elements fill Config, so the eighth alone causes the rejection. The next
    // line does the same for Config2 with eight elements and a ninth; its empty strings at the
    // number positions are lenient and read as 0.
    EXPECT_FALSE(road(R"([["","","","",[[],[]],false,{},"extra"],{}])"));
    EXPECT_FALSE(road(R"([{},["","","","","",null,null,{},"extra"]])"));
  }
  // Null content is a valid message that carries no pair.
  auto none = data_from_frame(R"({"c":null,"t":"SyncConfig"})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(std::get<Data::SyncConfig>(none->v).value.has_value());
}

// Outcome of one Config or Config2 member on each road: rejected (nullopt) or the
// field value as text.
struct Row {
  std::string config;   // Config object
  std::string config2;  // Config2 object
  // The two outcomes are kept apart because a lenient field given an array or object of the wrong
  // kind rejects the message when read directly, but takes its default when held.
  std::optional<std::string> on_direct, on_held;
};

std::optional<std::string> probe(std::optional<std::pair<Config, Config2>> r) {
  if (!r) return std::nullopt;
  const auto& [c, c2] = *r;
  // The parts are id, enc_id, the two key sizes, the keys_confirmed count, nat_type, serial, the
  // options count, and whether socks and trusted_devices_v2 are present. Keys and maps appear by
  // size only, so a row does not check their contents.
  std::string s = c.id + "|" + c.enc_id + "|" + std::to_string(c.key_pair.first.size()) + "," +
                  std::to_string(c.key_pair.second.size()) + "|" + std::to_string(c.keys_confirmed.size()) + "|" +
                  std::to_string(c2.nat_type) + "|" + std::to_string(c2.serial) + "|" +
                  std::to_string(c2.options.size()) + "|" + (c2.socks ? "socks" : "-") + "|" +
                  (c2.trusted_devices_v2 ? "v2" : "-");
  return s;
}

TEST(ConfigRecords, LenientAndStrictFields) {
  // The summary of two default records. Many rows put a good enc_id after the bad member: the "e"
  // in their result shows that reading went on correctly past the bad value. Out-of-range numbers
  // must give 0, not a wrapped value, as with nat_type 2147483648, one above the 32-bit maximum.
  const std::string defaults = "||0,0|0|0|0|0|-|-";
  std::vector<Row> rows = {
      {R"({"id":5,"enc_id":"e"})", "{}", "|e|0,0|0|0|0|0|-|-", "|e|0,0|0|0|0|0|-|-"},
      {R"({"id":null,"enc_id":"e"})", "{}", "|e|0,0|0|0|0|0|-|-", "|e|0,0|0|0|0|0|-|-"},
      {R"({"id":["a"],"enc_id":"e"})", "{}", std::nullopt, "|e|0,0|0|0|0|0|-|-"},
      {R"({"id":{"a":1},"enc_id":"e"})", "{}", std::nullopt, "|e|0,0|0|0|0|0|-|-"},
      {R"({"id":5,"id":"x"})", "{}", std::nullopt, std::nullopt},
      {R"({"id":"x","ID":"y"})", "{}", "x||0,0|0|0|0|0|-|-", "x||0,0|0|0|0|0|-|-"},
      {R"({"keys_confirmed":{"a":1,"b":true},"enc_id":"e"})", "{}", "|e|0,0|0|0|0|0|-|-", "|e|0,0|0|0|0|0|-|-"},
      {R"({"keys_confirmed":{"a":true,"b":false}})", "{}", "||0,0|2|0|0|0|-|-", "||0,0|2|0|0|0|-|-"},
      {R"({"keys_confirmed":[true],"enc_id":"e"})", "{}", std::nullopt, "|e|0,0|0|0|0|0|-|-"},
      {R"({"key_pair":[[1,2],[3],[4]]})", "{}", defaults, defaults},
      {R"({"key_pair":[[1,256],[3]]})", "{}", defaults, defaults},
      {R"({"key_pair":[[1,2],[3]]})", "{}", "||2,1|0|0|0|0|-|-", "||2,1|0|0|0|0|-|-"},
      {R"({"key_pair":{"a":1}})", "{}", std::nullopt, defaults},
      {R"({"key_pair":"ab"})", "{}", defaults, defaults},
      {"{}", R"({"nat_type":2147483648})", defaults, defaults},
      {"{}", R"({"nat_type":4294967296})", defaults, defaults},
      {"{}", R"({"nat_type":-2147483649})", defaults, defaults},
      {"{}", R"({"nat_type":1.5})", defaults, defaults},
      {"{}", R"({"nat_type":1.0})", defaults, defaults},
      {"{}", R"({"nat_type":-0})", defaults, defaults},
      {"{}", R"({"nat_type":-2147483648})", "||0,0|0|-2147483648|0|0|-|-", "||0,0|0|-2147483648|0|0|-|-"},
      {"{}", R"({"serial":-5})", "||0,0|0|0|-5|0|-|-", "||0,0|0|0|-5|0|-|-"},
      {"{}", R"({"options":{"k":"1","k":"2"}})", "||0,0|0|0|0|1|-|-", "||0,0|0|0|0|1|-|-"},
      {"{}", R"({"options":{"k":1}})", defaults, defaults},
      {"{}", R"({"options":["k"]})", std::nullopt, defaults},
      {"{}", R"({"socks":null})", defaults, defaults},
      {"{}", R"({"socks":5})", std::nullopt, std::nullopt},
      {"{}", R"({"socks":"x"})", std::nullopt, std::nullopt},
      {"{}", R"({"socks":null,"socks":null})", std::nullopt, std::nullopt},
      {"{}", R"({"socks":{"proxy":"p"}})", "||0,0|0|0|0|0|socks|-", "||0,0|0|0|0|0|socks|-"},
      {"{}", R"({"trusted_devices_v2":null})", defaults, defaults},
      {"{}", R"({"trusted_devices_v2":[1,null]})", std::nullopt, std::nullopt},
      {"{}", R"({"trusted_devices_v2":[null]})", std::nullopt, std::nullopt},
      {"{}", R"({"trusted_devices_v2":9223372036854775808})", std::nullopt, std::nullopt},
      {"{}", R"({"trusted_devices_v2":18446744073709551615})", std::nullopt, std::nullopt},
      {"{}", R"({"trusted_devices_v2":"g"})", "||0,0|0|0|0|0|-|v2", "||0,0|0|0|0|0|-|v2"},
      {"{}", R"({"trusted_devices_v2":{"a":1,"a":2}})", std::nullopt, std::nullopt},
      {"{}", R"({"trusted_devices_v2":{"$__toml_private_datetime":"1979-05-27T07:32:00Z","x":1}})", std::nullopt,
       std::nullopt},
      {"{}", R"({"trusted_devices_v2":{"$__toml_private_datetime":"not a date"}})", std::nullopt, std::nullopt},
      {"{}", R"({"unknown":{"a":[null,1,{}]},"Serial":3})", defaults, defaults},
  };
  for (const auto& row : rows) {
    std::string content = "[" + row.config + "," + row.config2 + "]";
    EXPECT_EQ(probe(direct(content)), row.on_direct) << "direct " << content;
    EXPECT_EQ(probe(held(content)), row.on_held) << "held " << content;
  }
}

std::string toml_json(const std::string& json) {
  auto r = direct(R"([{},{"trusted_devices_v2":)" + json + "}]");
  if (!r || !r->second.trusted_devices_v2) return "<rejected>";
  Config2 c2;
  // Only this member is carried into a fresh Config2, so the rest of the output is fixed and the
  // text can be cut out by searching.
  c2.trusted_devices_v2 = r->second.trusted_devices_v2;
  std::string out = Data(Data::SyncConfig{std::pair{Config{}, c2}}).to_json();
  // 21 is the length of the quoted name with its colon: 18 letters, digits and underscores, two
  // quotes and the colon.
  size_t at = out.find("\"trusted_devices_v2\":") + 21;
  // socks follows trusted_devices_v2 in the field order and is written even when absent, so its
  // name marks where the value ends.
  size_t end = out.find(",\"socks\":", at);
  return out.substr(at, end - at);
}

TEST(ConfigRecords, TomlValues) {
  // The input order is deliberately mixed: plain values a and d must come out first, then c, an
  // array holding a table, then the table b.
  EXPECT_EQ(toml_json(R"({"b":{"x":1},"a":1,"c":[{"y":2}],"d":[1]})"), R"({"a":1,"d":[1],"c":[{"y":2}],"b":{"x":1}})");
  // The numbers lie on both sides of the switch to exponent form: 1e15 is written out in full and
  // 1e16 is not, and likewise 1e-5 and 1e-6. The -0 comes back as the float -0.0, which keeps its
  // sign.
  EXPECT_EQ(toml_json("[1000.0,1e15,1e16,1e-5,1e-6,-0,1e3]"),
            "[1000.0,1000000000000000.0,1e16,0.00001,1e-6,-0.0,1000.0]");
  EXPECT_EQ(toml_json("[-9223372036854775808,9223372036854775807,true,\"s\"]"),
            "[-9223372036854775808,9223372036854775807,true,\"s\"]");
  EXPECT_EQ(toml_json(R"({"$__toml_private_datetime":"1979-05-27T07:32:00Z"})"),
            R"({"$__toml_private_datetime":"1979-05-27T07:32:00Z"})");
  EXPECT_EQ(toml_json(R"({"$__toml_private_datetime":"1979-05-27"})"), R"({"$__toml_private_datetime":"1979-05-27"})");
  // As the second member, the date key is plain data and x is allowed beside it. The output puts
  // it first because '$' sorts before 'x'.
  EXPECT_EQ(toml_json(R"({"x":1,"$__toml_private_datetime":"1979-05-27"})"),
            R"({"$__toml_private_datetime":"1979-05-27","x":1})");
  EXPECT_EQ(toml_json("{}"), "{}");

  // A NaN inside an array is written as null, and that message does not read back.
  auto arr = std::make_shared<toml::array>();
  // JSON text has no NaN, so the node is built by hand instead of being read through toml_json().
  arr->push_back(std::numeric_limits<double>::quiet_NaN());
  Config2 c2;
  c2.trusted_devices_v2 = TomlValue(std::shared_ptr<const toml::node>(arr));
  std::string text = Data(Data::SyncConfig{std::pair{Config{}, c2}}).to_json();
  EXPECT_NE(text.find("\"trusted_devices_v2\":[null]"), std::string::npos);
  EXPECT_FALSE(data_from_frame(text));
}

TEST(ConfigRecords, WrittenFormOmitsEmptyMembers) {
  Config c;
  c.enc_id = "e";
  Config2 c2;
  // The empty id, trusted_devices and trusted_devices_v2 must be missing from the text, while
  // other empty strings, the empty maps and the null socks stay. Reading it back must restore
  // equal records, which shows that the omitted members return as their defaults.
  std::string text = Data(Data::SyncConfig{std::pair{c, c2}}).to_json();
  EXPECT_EQ(text,
            R"({"t":"SyncConfig","c":[{"enc_id":"e","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}},{"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","socks":null,"options":{}}]})");
  auto back = records(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, c);
  EXPECT_EQ(back->second, c2);
}

}  // namespace
}  // namespace libquendrix::ipc
