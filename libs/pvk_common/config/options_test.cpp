/*
 * Checks how the option layers combine, what gets stored, and that the UI snapshot stays fixed.
 * The fixture fills the override and default layers with known values and empties the user's
 * options, so an expected result can be traced to one layer. Many checks compare the cached record
 * with the file on disk, as a refused value must appear in neither. The last test runs writers and
 * readers together to check that no update is lost.
 */
#include "libs/pvk_common/config/options.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "libs/pvk_common/config/config.h"
#include "tests/support/support.h"

namespace pvk_common::config {
namespace {

namespace stdfs = std::filesystem;

// A temporary HOME and known layers; the user's options start empty.
class OptionsTest : public ::testing::Test {
 protected:
  // Clears options an earlier test left in the process-wide cache. HOME already points at the
  // temporary directory, because members are built before SetUp runs.
  void SetUp() override {
    override_settings().replace({{"forced", "F"}, {"forced-empty", ""}});
    default_settings().replace({{"theme", "light"}, {"forced", "D"}, {"empty-default", ""}});
    ASSERT_TRUE(Config::set_options({}).ok());
  }
  void TearDown() override {
    override_settings().replace({});
    default_settings().replace({});
  }
  stdfs::path file2() const { return Config::file_path("2"); }
  // Reads the file instead of the cache, so it shows what was really written.
  StringMap on_disk() const {
    auto r = Config2::from_toml(qx_test::read_file(file2()));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->options : StringMap{};
  }

  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
};

TEST(OptionLookup, LayeredOrder) {
  const StringMap a{{"k", "a"}, {"e", ""}}, b{{"k", "b"}, {"m", "b"}, {"e", "b"}}, c{{"k", "c"}, {"z", "c"}};
  EXPECT_EQ(lookup_layered(a, b, c, "k"), "a");
  EXPECT_EQ(lookup_layered(a, b, c, "m"), "b");
  EXPECT_EQ(lookup_layered(a, b, c, "z"), "c");
  EXPECT_EQ(lookup_layered(a, b, c, "e"), "") << "an empty higher value still wins";
  EXPECT_EQ(lookup_layered(a, b, c, "none"), std::nullopt);
}

TEST_F(OptionsTest, SetAndGetTable) {
  struct Step {
    const char* key;
    const char* value;
    const char* effective;  // get_option afterwards
    bool stored;            // the user layer holds the key afterwards
  };
  // The rows run in order against one store: the second removes what the first stored, and "color"
  // is set and then erased.
  const Step steps[] = {
      {"theme", "dark", "dark", true},      // stored beats default
      {"theme", "light", "light", false},   // equal to its default: removed
      {"forced", "mine", "F", false},       // an override fixes it: never stored
      {"forced-empty", "x", "", false},     // an empty override still wins
      {"color", "red", "red", true},
      {"color", "", "", false},             // an empty value removes the key
      {"empty-default", "", "", false},     // equals its (empty) default
      {"empty-default", "v", "v", true},
      {"none", "", "", false},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(Config::set_option(s.key, s.value).ok()) << s.key;
    EXPECT_EQ(Config::get_option(s.key), s.effective) << s.key << "=" << s.value;
    EXPECT_EQ(Config2::get().options.contains(s.key), s.stored) << s.key << "=" << s.value;
    // The first row stores a value, so the file exists by the time rows that change nothing read
    // it.
    EXPECT_EQ(on_disk(), Config2::get().options) << s.key;
  }
  // The effective map: defaults, then the user's values, then the overrides.
  StringMap want{{"theme", "light"}, {"forced", "F"}, {"forced-empty", ""}, {"empty-default", "v"}};
  // "theme" comes from the default layer and "empty-default" from the user's options; "color" is
  // absent because its last step erased it.
  EXPECT_EQ(Config::get_options(), want);
}

TEST_F(OptionsTest, UnchangedValuesWriteNothing) {
  ASSERT_TRUE(Config::set_option("a", "1").ok());
  // With the file gone any write would show up as a new one, while the cache still holds a=1.
  stdfs::remove(file2());
  ASSERT_TRUE(Config::set_option("a", "1").ok());
  ASSERT_TRUE(Config::set_option("b", "").ok());
  ASSERT_TRUE(Config::set_option("forced", "x").ok());
  // The filter drops "theme" (equal to its default) and "forced" (overridden); the remaining {a:
  // 1} equals the stored map.
  ASSERT_TRUE(Config::set_options({{"a", "1"}, {"theme", "light"}, {"forced", "y"}}).ok());
  EXPECT_FALSE(stdfs::exists(file2())) << "nothing changed, nothing written";

  // set_options filters, keeps empty values, and stores the rest.
  ASSERT_TRUE(Config::set_options({{"a", "2"}, {"blank", ""}, {"theme", "light"}, {"forced", "y"}}).ok());
  // "blank" survives because no default equals it; set_option would have erased an empty value.
  EXPECT_EQ(Config2::get().options, (StringMap{{"a", "2"}, {"blank", ""}}));
  EXPECT_EQ(on_disk(), (StringMap{{"a", "2"}, {"blank", ""}}));
}

TEST_F(OptionsTest, BuiltinAndPreset) {
  struct Case {
    const char* value;
    bool disabled;
  };
  // Only the exact text "N" disables; "n" and "No" do not.
  for (const auto& c : {Case{"N", true}, Case{"n", false}, Case{"No", false}, Case{"", false}}) {
    builtin_settings().replace({{"register-device", c.value}});
    EXPECT_EQ(register_device_disabled(), c.disabled) << c.value;
  }
  builtin_settings().replace({{"disable-change-permanent-password", "Y"}, {"disable-unlock-pin", "y"}});
  EXPECT_TRUE(change_permanent_password_disabled());
  EXPECT_FALSE(unlock_pin_disabled());
  builtin_settings().replace({});
  EXPECT_FALSE(register_device_disabled());
  EXPECT_FALSE(change_permanent_password_disabled());

  EXPECT_EQ(preset_password_and_salt(), (std::pair<std::string, std::string>{"", ""}));
  preset_settings().replace({{"password", "pw"}, {"salt", "s"}, {"other", "x"}});
  EXPECT_EQ(preset_password_and_salt(), (std::pair<std::string, std::string>{"pw", "s"}));
  // The fixture's TearDown does not touch the built-in and preset layers, so this test empties
  // them itself.
  preset_settings().replace({});
}

// Needs a snapshot that nothing earlier in the process has built. The concurrency test, which also
// calls cached_option, comes after it.
TEST_F(OptionsTest, SnapshotIsFrozenAtFirstUse) {
  ASSERT_TRUE(Config::set_option("snap", "before").ok());
  EXPECT_EQ(ui_interface::cached_option("snap"), "before");
  EXPECT_EQ(ui_interface::cached_option("theme"), "light");
  ASSERT_TRUE(Config::set_option("snap", "after").ok());
  EXPECT_EQ(Config::get_option("snap"), "after");
  EXPECT_EQ(ui_interface::cached_option("snap"), "before");
  EXPECT_EQ(ui_interface::cached_option(std::string("absent")), "");
}

TEST_F(OptionsTest, OptionsConcurrency) {
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each writer has its own key, so it must read back its own value at once, whatever the
      // other threads store in between.
      const std::string key = fmt::format("k{}", t);
      for (int i = 0; i < 30; ++i) {
        if (!Config::set_option(key, std::to_string(i)).ok()) bad = true;
        if (Config::get_option(key) != std::to_string(i)) bad = true;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto all = Config::get_options();
        // at() would throw, and so end the process from this thread, if the merged map ever lacked
        // the override key.
        if (all.at("forced") != "F" || Config::get_option("theme") != "light") bad = true;
        (void)ui_interface::cached_option("k0");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
  // Each writer ends at 29. All four keys survive only if every commit starts from the latest
  // record, since each one stores the whole map.
  EXPECT_EQ(on_disk(), (StringMap{{"k0", "29"}, {"k1", "29"}, {"k2", "29"}, {"k3", "29"}}));
}

}  // namespace
}  // namespace pvk_common::config
