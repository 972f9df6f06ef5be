/*
 * Checks the local record at two levels. The LocalConfigToml cases convert between records and
 * TOML text in memory, with Python as a second reader and writer. The LocalConfigStore cases go
 * through a real file under a temporary HOME, and compare what set_option leaves in memory, on
 * disk and in the effective value. The in-memory record and the two option layers are
 * process-wide, so the fixture clears them before and after each case.
 */
#include "libs/pvk_common/config/local_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/log/log.h"
#include "tests/support/support.h"

namespace pvk_common::config {
namespace {

using log::Capture;
using log::Level;

// Values that strain the encoder: both ends of the int32_t range, quotes, a backslash, a line
// break, control characters and non-ASCII text. The key dotted.key must be written quoted; bare,
// it would read back as a nested table and string_map would then empty all the options.
LocalConfig sample() {
  LocalConfig c;
  c.remote_id = "123 456 789";
  c.kb_layout_type = "ISO";
  // The lowest int32_t is spelled as a subtraction because in -2147483648 the minus applies to a
  // literal that does not fit an int.
  c.size = {-5, 2147483647, -2147483647 - 1, 900};
  c.fav = {"a'b", "line\nbreak", "\xC3\xA9t\xC3\xA9", "q\"uote\\"};
  c.options = {{"lang", ""}, {"key with space", "v"}, {"dotted.key", "tab\there"}, {"theme", "dark"}};
  c.ui_flutter = {{"peer-sorting", "Remote ID"}, {"ctl\x01", "\x7F"}};
  return c;
}

// Pins the exact text, including what a reader would not miss: both headers appear even for empty
// tables, and an empty array stays on one line while a filled one takes a line per element with a
// trailing comma.
TEST(LocalConfigToml, DefaultLayout) {
  auto text = LocalConfig{}.to_toml();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "remote_id = ''\n"
            "kb_layout_type = ''\n"
            "size = [\n    0,\n    0,\n    0,\n    0,\n]\n"
            "fav = []\n"
            "\n[options]\n"
            "\n[ui_flutter]\n");
}

// Python's tomllib (an independent reader) reads what we write to the same values,
// and what tomli_w (an independent writer) writes reads back equal with ours.
TEST(LocalConfigToml, RoundTripsWithPython) {
  // One script for both directions, picked by its argument: read turns TOML into JSON, write turns
  // JSON into TOML. Sorted keys and ASCII-only output make the JSON comparable as plain text.
  static const char* kPy = R"PY(
import sys, tomllib, tomli_w, json
mode = sys.argv[1]
if mode == "read":
    doc = tomllib.loads(sys.stdin.read())
    print(json.dumps(doc, sort_keys=True, ensure_ascii=True))
else:
    doc = json.loads(sys.stdin.read())
    sys.stdout.write(tomli_w.dumps(doc))
)PY";
  const LocalConfig c = sample();
  auto text = c.to_toml();
  ASSERT_TRUE(text.ok());
  auto read = qx_test::run_python(kPy, {"read"}, *text);
  ASSERT_EQ(read.status, 0) << read.err << *text;
  const std::string json =
      R"({"fav": ["a'b", "line\nbreak", "\u00e9t\u00e9", "q\"uote\\"], "kb_layout_type": "ISO", )"
      R"("options": {"dotted.key": "tab\there", "key with space": "v", "lang": "", "theme": "dark"}, )"
      R"("remote_id": "123 456 789", "size": [-5, 2147483647, -2147483648, 900], )"
      R"("ui_flutter": {"ctl\u0001": "\u007f", "peer-sorting": "Remote ID"}})";
  // print() adds the final line break.
  EXPECT_EQ(read.out, json + "\n");

  auto written = qx_test::run_python(kPy, {"write"}, json);
  ASSERT_EQ(written.status, 0) << written.err;
  auto back = LocalConfig::from_toml(written.out);
  ASSERT_TRUE(back.ok()) << back.error().message() << written.out;
  // The records are compared, not the texts, since the other writer is free to choose its own
  // quoting and layout.
  EXPECT_EQ(*back, c);
}

// Each damaged field must fall back alone. The expected record is the full one with just that
// field cleared, so a fault that spreads to a neighbour shows up as a difference.
TEST(LocalConfigToml, LenientFields) {
  LocalConfig full;
  full.remote_id = "r";
  full.kb_layout_type = "k";
  full.size = {1, 2, 3, 4};
  full.fav = {"f"};
  full.options = {{"a", "1"}};
  full.ui_flutter = {{"u", "2"}};
  // The two maps are inline tables so that the root table stays open: the case that appends other
  // = 5 adds a root key, where after an [options] header it would become an option.
  const std::string good_rest =
      "remote_id = 'r'\nkb_layout_type = 'k'\nsize = [1, 2, 3, 4]\nfav = ['f']\n"
      "options = { a = '1' }\nui_flutter = { u = '2' }\n";
  struct Case {
    const char* name;
    std::string text;
    LocalConfig want;
  };
  auto with = [&](auto change) {
    // Works on a copy, so one case's change does not leak into the next.
    LocalConfig c = full;
    change(c);
    return c;
  };
  // Each case replaces one line of the good document.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = good_rest;
    // If from does not occur, find gives npos and replace throws std::out_of_range, so a mistyped
    // case stops the test instead of quietly checking the unchanged document.
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const Case cases[] = {
      {"all good", good_rest, full},
      {"byte-order mark", "\xEF\xBB\xBF" + good_rest, full},
      {"unknown keys", good_rest + "other = 5\n[more]\nx = 1\n", full},
      {"remote_id a number", replace("remote_id = 'r'", "remote_id = 7"), with([](LocalConfig& c) { c.remote_id.clear(); })},
      {"size of three", replace("size = [1, 2, 3, 4]", "size = [1, 2, 3]"), with([](LocalConfig& c) { c.size = {}; })},
      {"size as text", replace("size = [1, 2, 3, 4]", "size = '1,2,3,4'"), with([](LocalConfig& c) { c.size = {}; })},
      {"size out of range", replace("size = [1, 2, 3, 4]", "size = [1, 2, 3, 2147483648]"),
       with([](LocalConfig& c) { c.size = {}; })},
      {"size with a float", replace("size = [1, 2, 3, 4]", "size = [1, 2, 3, 4.0]"), with([](LocalConfig& c) { c.size = {}; })},
      {"fav with a number", replace("fav = ['f']", "fav = ['f', 1]"), with([](LocalConfig& c) { c.fav.clear(); })},
      {"options with an integer", replace("options = { a = '1' }", "options = { a = '1', b = 2 }"),
       with([](LocalConfig& c) { c.options.clear(); })},
      {"options not a table", replace("options = { a = '1' }", "options = 'a'"), with([](LocalConfig& c) { c.options.clear(); })},
      {"ui_flutter nested table", replace("ui_flutter = { u = '2' }", "ui_flutter = { u = { v = '2' } }"),
       with([](LocalConfig& c) { c.ui_flutter.clear(); })},
      {"missing fields", "fav = ['f']\n", with([](LocalConfig& c) { c = LocalConfig{}; c.fav = {"f"}; })},
      {"empty document", "", LocalConfig{}},
  };
  for (const Case& c : cases) {
    auto got = LocalConfig::from_toml(c.text);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Errors of the document itself, as opposed to a wrong type in one field: a key given twice, a
  // table defined twice, an unclosed array and a line without a key.
  for (const char* bad : {"remote_id = 'a'\nremote_id = 'b'\n", "options = { a = '1' }\n[options]\nb = '2'\n",
                          "size = [1, 2\n", "= 'x'\n"}) {
    EXPECT_FALSE(LocalConfig::from_toml(bad).ok()) << bad;
  }
}

// A temporary HOME and a fresh in-memory record for each case.
class LocalConfigStore : public ::testing::Test {
 protected:
  // The fixture's members are built before this runs, so HOME already points at the temporary
  // directory when the first use of the record loads the file.
  void SetUp() override {
    LocalConfig::reset_cache();
    set_layers({}, {});
  }
  void TearDown() override {
    LocalConfig::reset_cache();
    set_layers({}, {});
  }
  // Replaces both layers whole, so a layer passed as {} is emptied rather than left as it was.
  static void set_layers(StringMap override_local, StringMap default_local) {
    override_local_settings().replace(std::move(override_local));
    default_local_settings().replace(std::move(default_local));
  }
  std::filesystem::path file() const { return Config::file_path("_local"); }
  void write_local(const std::string& text) const {
    std::filesystem::create_directories(file().parent_path());
    qx_test::write_file(file(), text);
  }
  LocalConfig on_disk() const {
    // Parses the file directly, bypassing the in-memory record, so it shows what was really
    // written.
    auto r = LocalConfig::from_toml(qx_test::read_file(file()));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : LocalConfig{};
  }

  qx_test::TempDir home_;
  // Must stay declared after home_: members are initialised in declaration order and this one
  // reads the directory's path.
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
};

TEST_F(LocalConfigStore, MissingFileIsSilentAndDamagedFileIsLogged) {
  {
    Capture cap;
    set_layers({}, {{"theme", "light"}});
    EXPECT_EQ(LocalConfig::get_option("theme"), "light");
    EXPECT_EQ(LocalConfig::get_option("absent"), "");
    EXPECT_EQ(LocalConfig::get(), LocalConfig{});
    EXPECT_TRUE(cap.lines().empty());
    // Reading options must not create the file as a side effect.
    EXPECT_FALSE(std::filesystem::exists(file()));
  }
  // The byte FF cannot occur in UTF-8, so the second text is refused before parsing and gives the
  // read error instead of the TOML one.
  const std::pair<std::string, std::string> damaged[] = {
      {"remote_id = \n", "Bad TOML data"},
      {"remote_id = '\xFF'\n", "Failed to read configuration file"},
  };
  for (const auto& [text, error] : damaged) {
    // Without this the record cached by the previous step would be returned and the damaged file
    // never opened.
    LocalConfig::reset_cache();
    write_local(text);
    Capture cap;
    EXPECT_EQ(LocalConfig::get(), LocalConfig{});
    EXPECT_EQ(cap.find("Failed to load config", Level::Error),
              std::vector<std::string>{fmt::format("Failed to load config '{}': {}", file().string(), error)});
    EXPECT_EQ(cap.lines().at(0).target, "pvk_common::config");
  }
}

TEST_F(LocalConfigStore, OtherFieldsAreCarriedThrough) {
  LocalConfig c = sample();
  // store() writes only the file and leaves the in-memory record alone. Nothing has loaded that
  // record yet, so set_option below reads this file first and carries its fields along; a record
  // loaded earlier would overwrite them.
  ASSERT_TRUE(LocalConfig::store(c).ok());
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The directory holds just the one file, so the atomic write left no temporary file behind.
  EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(file().parent_path()), {}),
            std::vector<std::filesystem::path>{file()});
  ASSERT_TRUE(LocalConfig::set_option("new", "x").ok());
  c.options["new"] = "x";
  EXPECT_EQ(on_disk(), c);
  EXPECT_EQ(LocalConfig::get(), c);
}

// The steps build on one another through the in-memory record, so their order matters. For lang,
// storing default leaves an empty entry that hides the default en; the empty text then removes the
// entry, and en is effective again.
TEST_F(LocalConfigStore, OptionRules) {
  set_layers({{"forced", "F"}}, {{"theme", "light"}, {"lang", "en"}});
  struct Step {
    const char* key;
    const char* value;
    bool writes;                 // the file is written by this step
    const char* stored;          // the options entry afterwards, nullptr when absent
    const char* effective;       // get_option afterwards
  };
  const Step steps[] = {
      {"theme", "dark", true, "dark", "dark"},
      {"theme", "dark", false, "dark", "dark"},    // same value twice: one write
      {"theme", "light", true, nullptr, "light"},  // the default value: removed
      {"theme", "light", false, nullptr, "light"},
      {"lang", "default", true, "", ""},           // kept as an empty entry
      {"lang", "default", true, "", ""},           // and stored every time
      {"lang", "", true, nullptr, "en"},           // the empty text removes
      {"lang", "", false, nullptr, "en"},
      {"forced", "mine", false, nullptr, "F"},     // an override is never stored
      {"other", "", false, nullptr, ""},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    std::error_code ec;
    // With the file gone before each step, its existence afterwards tells whether the step wrote
    // it. The options survive because they are held in memory.
    std::filesystem::remove(file(), ec);
    ASSERT_TRUE(LocalConfig::set_option(s.key, s.value).ok()) << i;
    EXPECT_EQ(std::filesystem::exists(file()), s.writes) << i;
    auto options = LocalConfig::get().options;
    auto it = options.find(s.key);
    if (s.stored) {
      ASSERT_NE(it, options.end()) << i;
      EXPECT_EQ(it->second, s.stored) << i;
      if (s.writes) {
        EXPECT_EQ(on_disk().options, options) << i;
      }
    } else {
      EXPECT_EQ(it, options.end()) << i;
    }
    EXPECT_EQ(LocalConfig::get_option(s.key), s.effective) << i;
  }
}

TEST_F(LocalConfigStore, OverrideRemovesAStoredEntry) {
  // Has to come before the first option call, which loads the file and keeps the result.
  write_local("[options]\nforced = 'old'\nkeep = 'k'\n");
  set_layers({{"forced", "F"}}, {});
  EXPECT_EQ(LocalConfig::get_option("forced"), "F");
  ASSERT_TRUE(LocalConfig::set_option("forced", "new").ok());
  // The erased entry reaches the disk although the new value was not kept, and the unrelated entry
  // stays.
  EXPECT_EQ(on_disk().options, (std::unordered_map<std::string, std::string>{{"keep", "k"}}));
  EXPECT_EQ(LocalConfig::get_option("forced"), "F");
}

TEST_F(LocalConfigStore, FailedStoreKeepsTheChangeInMemory) {
  // A directory where the file's parent should be: the write fails.
  std::filesystem::create_directories(file().parent_path().parent_path());
  // With a regular file in the directory's place, opening the record fails with ENOTDIR rather
  // than ENOENT, so the load is logged as an error too. The search below therefore looks for the
  // store message alone.
  qx_test::write_file(file().parent_path(), "not a directory");
  Capture cap;
  EXPECT_FALSE(LocalConfig::set_option("theme", "dark").ok());
  // The value comes from memory, as nothing could be written.
  EXPECT_EQ(LocalConfig::get_option("theme"), "dark");
  auto errors = cap.find("Failed to store _local config: ", Level::Error);
  ASSERT_EQ(errors.size(), 1u);
}

}  // namespace
}  // namespace pvk_common::config
