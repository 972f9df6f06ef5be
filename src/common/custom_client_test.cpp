/*
 * Feeds Base64 documents to apply_custom_client_config and reads back the settings layers and the
 * application name it changes. Both are process-wide, so the fixture clears them around each test,
 * and tests that apply several documents clear them in between as well. Failures are not returned
 * to the caller, so the tests detect them through captured log lines and unchanged state.
 */
#include "src/common/custom_client.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/log/log.h"

namespace common = libquendrix::common;
namespace config = pvk_common::config;
using config::StringMap;

namespace {

// The ORIGINAL variant pads with '='. The length macro counts the closing NUL too: 10 input bytes
// give 17, of which 16 characters remain after the pop.
std::string b64(const std::string& s) {
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // terminator
  return out;
}

// Both reset and all_empty walk this list. A layer left out would carry values from one test to
// the next and escape the check that a broken file changes nothing.
config::SettingsLayer* all_layers[] = {
    &config::override_settings(),         &config::default_settings(),         &config::builtin_settings(),
    &config::preset_settings(),           &config::override_local_settings(),  &config::default_local_settings(),
    &config::override_display_settings(), &config::default_display_settings()};

class CustomClientTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    for (auto* l : all_layers) l->replace({});
    config::set_app_name("Quendrix");
  }
  // True only when no layer holds anything and the built-in name is in force, so a document
  // applied in part counts as a change. The name must match the one reset sets.
  static bool all_empty() {
    for (auto* l : all_layers)
      if (!l->copy().empty()) return false;
    return config::app_name() == "Quendrix";
  }
};

}  // namespace

TEST_F(CustomClientTest, LayersAndNameFromDocumentedCases) {
  common::apply_custom_client_config(b64(R"({"default-settings": {"view-only": "Y"}})"));
  // The whole map is compared, so the hyphenated key must be stored under its underscore spelling
  // alone.
  EXPECT_EQ(config::default_display_settings().copy(), (StringMap{{"view_only", "Y"}}));
  reset();

  // Values differ from key to key, so a lookup shows which member filled a layer. The non-string
  // members must be passed over without spoiling the others.
  common::apply_custom_client_config(b64(R"({
    "app-name": "Acme",
    "default-settings": {"view_only": "U", "touch-mode": "T", "hideAbTagsPanel": "H",
                         "api-server": "http://d", "allow-https-21114": "D", "a_b": "second", "a-b": "first",
                         "flag": true, "num": 1},
    "override-settings": {"api-server": "http://o", "allow-https-21114": "O"},
    "password": "preset-pw", "nested": {"x": "y"}, "salt": 5
  })"));
  EXPECT_EQ(config::app_name(), "Acme");
  // "view_only" itself matches no table: both spellings in all four default layers.
  for (auto* l : {&config::default_display_settings(), &config::default_local_settings(),
                  &config::default_settings(), &config::builtin_settings()}) {
    EXPECT_EQ(l->get("view-only"), "U");
    EXPECT_EQ(l->get("view_only"), "U");
    // The text lists a_b before a-b, so its order does not decide. "first" goes in under both
    // spellings, then "second" replaces both; '-' also sorts before '_' in byte order.
    EXPECT_EQ(l->get("a_b"), "second");  // a-b applied first, then a_b
    EXPECT_EQ(l->get("a-b"), "second");
  }
  EXPECT_EQ(config::default_display_settings().get("touch-mode"), "T");
  EXPECT_FALSE(config::default_local_settings().contains("touch-mode"));
  EXPECT_EQ(config::default_local_settings().get("hideAbTagsPanel"), "H");
  EXPECT_EQ(config::default_settings().get("api-server"), "http://d");
  EXPECT_EQ(config::override_settings().get("api-server"), "http://o");
  // Defaults and overrides share this one layer, so the "D" written by the defaults is replaced by
  // "O".
  EXPECT_EQ(config::builtin_settings().get("allow-https-21114"), "O");  // overrides applied second
  EXPECT_FALSE(config::default_settings().contains("flag"));
  EXPECT_FALSE(config::default_settings().contains("num"));
  // Of the top-level members only the string password lands here: the object and the number are
  // skipped, and app-name is used without being stored as a preset.
  EXPECT_EQ(config::preset_settings().copy(), (StringMap{{"password", "preset-pw"}}));
}

TEST_F(CustomClientTest, BrokenFilesChangeNothing) {
  // Each case pairs a text with the one error it must log, which tells a Base64 failure from a
  // JSON failure.
  struct Case {
    std::string text;
    const char* log;
  } cases[] = {
      {b64(R"({"app-name":"Acme"})").substr(0, 10) + "\n" + b64(R"({"app-name":"Acme"})").substr(10),
       "Failed to decode custom client config"},
      {"eyJhIjoiYmMifQ", "Failed to decode custom client config"},   // {"a":"bc"} without its padding
      {"eyJhIjoiYmMifQ=", "Failed to decode custom client config"},  // half its padding
      {"eyJhIjoiYmMifR==", "Failed to decode custom client config"},  // non-zero trailing bits
      {"eyJhIjoiYiJ8fQ==", "Failed to parse custom client config"},  // {"a":"b"|}
      {b64(R"(["app-name"])"), "Failed to parse custom client config"},
      {b64(R"({"app-name":"Acme"} x)"), "Failed to parse custom client config"},
      {b64("{\"app-name\":\"\xff\"}"), "Failed to parse custom client config"},
      {b64(std::string(129, '[') + std::string(129, ']')), "Failed to parse custom client config"},
  };
  // Anchors the handwritten texts below "decode": ten bytes leave one byte in the last group, so
  // two characters and "==" are needed. Q is 010000, with four unused zero bits; R is 010001 and
  // sets one of them.
  ASSERT_EQ(b64(R"({"a":"bc"})"), "eyJhIjoiYmMifQ==");
  for (const auto& c : cases) {
    reset();
    // Created anew for each case, so the count of one cannot include lines from an earlier case.
    pvk_common::log::Capture cap;
    common::apply_custom_client_config(c.text);
    EXPECT_EQ(cap.find(c.log, pvk_common::log::Level::Error).size(), 1u) << c.text;
    EXPECT_TRUE(all_empty()) << c.text;
  }
}

TEST_F(CustomClientTest, AppNameRules) {
  // A name that is not a string is ignored rather than refused: the password beside it still
  // applies and no refusal is recorded.
  common::apply_custom_client_config(b64(R"({"app-name": 7, "password": "p"})"));
  EXPECT_EQ(config::app_name(), "Quendrix");
  EXPECT_EQ(config::preset_settings().get("password"), "p");
  EXPECT_FALSE(common::rejected_app_name());

  // A name that would break paths, property lists or the daemon's command line is
  // refused: the built-in name stays, and the refusal is kept for --write-plists.
  pvk_common::log::Capture cap;
  common::apply_custom_client_config(b64(R"({"app-name": "My App; rm -rf /"})"));
  EXPECT_EQ(config::app_name(), "Quendrix");
  ASSERT_TRUE(common::rejected_app_name());
  EXPECT_EQ(cap.find("Refused app-name of custom client config", pvk_common::log::Level::Error).size(), 1u);
}

TEST_F(CustomClientTest, DeepNestingLimit) {
  // The outer object is one level, so depth - 1 arrays go inside: nested(3) gives
  // {"x":[[]],"password":"p"}. The password stands last, so finding it shows that the deep value
  // was read to its end.
  auto nested = [](int depth) {
    return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + R"(,"password":"p"})";
  };
  common::apply_custom_client_config(b64(nested(128)));
  EXPECT_EQ(config::preset_settings().get("password"), "p");
  // Removes the "p" of the accepted document; otherwise all_empty would fail below even though the
  // 129-level document is refused.
  config::preset_settings().replace({});
  common::apply_custom_client_config(b64(nested(129)));
  EXPECT_TRUE(all_empty());
}
