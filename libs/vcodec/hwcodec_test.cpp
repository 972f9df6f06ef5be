/*
 * Exercises the record's JSON reading and writing and the store behind set_config. Reading is
 * checked by a table of texts, each parsed and written back in the compact form, so one string
 * comparison covers all fields that form carries. Writing is checked against exact layouts and by
 * Python's json module, as an independent reader. The store test is one sequence in which later
 * steps build on the state left by earlier ones: a first set, text that is not JSON, a name that
 * changes the TOML quoting, and a directory that cannot be written.
 */
#include "libs/vcodec/hwcodec.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/log.h"
#include "tests/support/support.h"

namespace vcodec::common::hwcodec {
namespace {

// Keys stand in the order to_json writes them, so this text also serves as the expected output.
const char* kEntry = R"({"name":"h264_videotoolbox","format":"H264","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"})";

// The compact form of the parsed record; "rejected" can't be mistaken for one, as that form starts
// with a brace.
std::string read(std::string_view text) {
  auto r = HwCodecConfig::from_json(text);
  return r ? r->to_json() : "rejected";
}

TEST(HwCodecJson, Reading) {
  const std::string empty = R"({"signature":0,"ram_encode":[],"ram_decode":[]})";
  ASSERT_EQ(empty.size(), 47u);
  const std::string one = std::string(R"({"signature":7,"ram_encode":[)") + kEntry + R"(],"ram_decode":[]})";
  // 18446744073709551615 is the largest uint64_t and passes, one more is rejected; -2147483648 is
  // the smallest int32_t, and 2147483648 is one above the largest. The record's own fields may be
  // missing, so [7,[entry]] leaves ram_decode empty, but an entry needs all four, so
  // ["a","H264",0] fails. Unknown members are skipped, while a repeated known one is rejected.
  struct Case {
    std::string text;
    std::string want;  // the compact form read back, or "rejected"
  } cases[] = {
      {"{}", empty},
      {"[]", empty},
      {R"({"other":[1,{"a":[[]]}]})", empty},
      {" \t\n" + one + " \r\n", one},
      {std::string(R"({"ram_decode":[],"x":1,"ram_encode":[)") + kEntry + R"(],"signature":7})", one},
      {std::string(R"([7,[)") + kEntry + "]]", one},
      {std::string(R"([7,[["h264_videotoolbox","H264",0,"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"]],[]])"), one},
      {std::string(R"({"signature":7,"ram_encode":[{"mc_name":"x","name":"h264_videotoolbox","format":{"H264":null},"priority":0,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"}]})"),
       one},
      {R"({"signature":18446744073709551615})",
       R"({"signature":18446744073709551615,"ram_encode":[],"ram_decode":[]})"},
      {R"({"ram_encode":[{"name":"a","format":"AV1","priority":-2147483648,"hwdevice":"AV_HWDEVICE_TYPE_VULKAN"}]})",
       R"({"signature":0,"ram_encode":[{"name":"a","format":"AV1","priority":-2147483648,"hwdevice":"AV_HWDEVICE_TYPE_VULKAN"}],"ram_decode":[]})"},
      // Rejections.
      {R"({"signature":-1})", "rejected"},
      {R"({"signature":1.0})", "rejected"},
      {R"({"signature":1e3})", "rejected"},
      {R"({"signature":18446744073709551616})", "rejected"},
      {R"({"signature":1,"signature":2})", "rejected"},
      {R"([0,[],[],1])", "rejected"},
      {R"({"ram_encode":null})", "rejected"},
      {R"({"ram_encode":[{"name":"a","format":"h264","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})", "rejected"},
      {R"({"ram_encode":[{"name":"a","format":{"H264":null,"H265":null},"priority":0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
       "rejected"},
      {R"({"ram_encode":[{"name":"a","format":"H264","priority":2147483648,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
       "rejected"},
      {std::string(R"({"ram_encode":[)") + kEntry + R"(,{"name":"a","format":"H264","hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
       "rejected"},
      {R"({"ram_encode":[["a","H264",0]]})", "rejected"},
      {R"({"ram_encode":[{"name":"a","name":"b","format":"H264","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
       "rejected"},
      {"{} x", "rejected"},
      {"5", "rejected"},
      {"\"x\"", "rejected"},
      {"", "rejected"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.want) << c.text;
}

TEST(HwCodecJson, WritingMatchesPythonsReading) {
  HwCodecConfig r;
  r.signature = 42;
  // The name gathers characters JSON must escape, with a slash and a non-ASCII letter beside them.
  // The space after \x07 ends the hex escape, which would otherwise take in following hex digits.
  r.ram_encode.push_back({"quote\" back\\ lf\n tab\t bell\x07 slash/ é", "mc", DataFormat::VP9, -5,
                          AVHWDeviceType::QSV});
  r.ram_decode.push_back({"b", std::nullopt, DataFormat::H265, 3, AVHWDeviceType::DRM});
  const std::string compact = r.to_json();
  // The first space of the whole text is the one just before "back", so none precedes the name.
  EXPECT_EQ(compact.find(' '), compact.find("back") - 1);  // only the spaces inside the name
  EXPECT_NE(compact.find("\\u0007"), std::string::npos);
  EXPECT_EQ(compact.find("mc_name"), std::string::npos);
  // Python's json reads both layouts as the same value, with our escapes decoded.
  const char* script = R"(
import json, sys
a = json.loads(sys.argv[1]); b = json.loads(sys.argv[2])
assert a == b, (a, b)
assert list(a) == ["signature", "ram_encode", "ram_decode"]
assert list(a["ram_encode"][0]) == ["name", "format", "priority", "hwdevice"]
print(a["ram_encode"][0]["name"] == "quote\" back\\ lf\n tab\t bell\x07 slash/ \u00e9" and a["signature"] == 42, end="")
)";
  // A failed assert ends the script before it prints, so the output is then not "True".
  EXPECT_EQ(qx_test::run_python(script, {compact, r.to_json_pretty()}).out, "True");
  // The pretty layout of the empty record: five lines, no final line feed.
  EXPECT_EQ(HwCodecConfig{}.to_json_pretty(), "{\n  \"signature\": 0,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}");
  // One entry: the table of the layout.
  HwCodecConfig one;
  one.ram_encode.push_back({"n", std::nullopt, DataFormat::H264, 1, AVHWDeviceType::VIDEOTOOLBOX});
  EXPECT_EQ(one.to_json_pretty(),
            "{\n  \"signature\": 0,\n  \"ram_encode\": [\n    {\n      \"name\": \"n\",\n      \"format\": \"H264\",\n"
            "      \"priority\": 1,\n      \"hwdevice\": \"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\"\n    }\n  ],\n"
            "  \"ram_decode\": []\n}");
  // A record read back has no mc_name; its copy keeps one.
  auto back = HwCodecConfig::from_json(compact);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->ram_encode[0].mc_name);
  HwCodecConfig copy = r;
  EXPECT_EQ(copy.ram_encode[0].mc_name, "mc");
}

TEST(HwCodecStore, SetGetAndTheFile) {
  // The store outlives a single test, so a record set earlier in the process must go first.
  reset_store();
  qx_test::TempDir home;
  qx_test::EnvGuard env("HOME", home.path().string());
  const auto path = pvk_common::config::Config::file_path("_hwcodec");
  std::filesystem::create_directories(path.parent_path());
  qx_test::write_file(path, "config = '{}'\n");  // an earlier run's file is not read
  EXPECT_FALSE(get_config());
  EXPECT_FALSE(config_set_by_ipc());
  set_config(std::string(R"({"signature":9,"ram_encode":[)") + kEntry + "]}");
  auto got = get_config();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->signature, 9u);
  // The file: TOML whose "config" holds the pretty JSON (read by Python's tomllib).
  const char* check = R"(
import json, sys, tomllib
doc = tomllib.loads(open(sys.argv[1]).read())
print(json.loads(doc["config"])["signature"], doc["config"].startswith('{\n  "signature"'), end="")
)";
  EXPECT_EQ(qx_test::run_python(check, {path.string()}).out, "9 True");
  const std::string text = qx_test::read_file(path);
  // The 13 characters up to the line feed open a multi-line literal string; TOML drops a line feed
  // right after the quotes, so the value starts at the brace.
  EXPECT_EQ(text.substr(0, 13), "config = '''\n");
  EXPECT_EQ(text.substr(text.size() - 5), "}'''\n");
  // Not JSON: the empty record, and the store counts as set.
  set_config("not json");
  ASSERT_TRUE(get_config());
  EXPECT_EQ(*get_config(), HwCodecConfig{});
  // A name with three single quotes: a basic string with escapes, still the same JSON.
  set_config(R"({"ram_decode":[{"name":"a'''b","format":"VP8","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})");
  EXPECT_EQ(qx_test::run_python(R"(
import json, sys, tomllib
doc = tomllib.loads(open(sys.argv[1]).read())
print(json.loads(doc["config"])["ram_decode"][0]["name"], end="")
)",
                                {path.string()})
                .out,
            "a'''b");
  // An unwritable directory: logged, the memory updated all the same.
  std::filesystem::remove_all(path.parent_path());
  // A plain file at the directory's path makes the write fail whatever the user's rights, which
  // removed permissions would not do for root.
  qx_test::write_file(path.parent_path(), "a file where the directory should be");
  pvk_common::log::Capture capture;
  set_config(R"({"signature":3})");
  EXPECT_EQ(capture.find("Failed to store _hwcodec config: ", pvk_common::log::Level::Error).size(), 1u);
  // 3 replaces the record of the previous step, so the failed write did not hold back the store.
  EXPECT_EQ(get_config()->signature, 3u);
}

}  // namespace
}  // namespace vcodec::common::hwcodec
