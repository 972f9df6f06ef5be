/*
 * Checks the TOML text that the Config, Config2 and Socks5Server records are written as, and what
 * the reader makes of good, odd and broken input. The small helpers `write`, `read1` and `read2`
 * wrap `to_toml` and `from_toml`: a failure is recorded in the running test, which then goes on
 * with an empty text or a default record. Golden tests fix the layout line by line, the reader
 * tests separate input that is quietly dropped from input that fails the whole read, and the last
 * tests send hex-coded documents through a Python process. Those last tests pair documents with
 * expected values by position, so both sides must be built in the same order.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <set>
#include <sstream>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/toml_writer.h"
#include "tests/support/support.h"

namespace pvk_common::config {
namespace {

// Splits at each line feed and drops the feed itself, so "a\n\nb\n" gives "a", "" and "b". Text
// after the last feed is not returned; it fails the check at the end instead, which is how the
// callers also test that a document ends with a line feed.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  EXPECT_TRUE(cur.empty()) << "text does not end with a line feed";
  return out;
}

std::string write(const Config& c) {
  auto r = c.to_toml();
  // ASSERT_TRUE needs a function returning void, so the failure is recorded here and the caller
  // goes on with an empty text.
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::string();
}
std::string write(const Config2& c) {
  auto r = c.to_toml();
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::string();
}

// Gives n bytes in steps of 7, wrapping at 256: `seq(32, 200)` starts 200, 207, 214 and reaches 0
// at i = 8, since 200 + 56 = 256. The values have one, two and three digits, so an index mix-up in
// the expected lines shows.
Bytes seq(size_t n, int start) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>((start + i * 7) % 256));
  return b;
}

// Fixes which fields are left out when unset: `id`, both trusted-device fields and `socks` are
// absent, while other empty texts, zeros and the two empty maps are still written. The maps come
// last because in TOML a key after a `[header]` belongs to that table.
TEST(RecordsToml, DefaultRecordsGolden) {
  EXPECT_EQ(write(Config{}),
            "enc_id = ''\n"
            "password = ''\n"
            "salt = ''\n"
            "key_pair = [\n"
            "    [],\n"
            "    [],\n"
            "]\n"
            "key_confirmed = false\n"
            "\n"
            "[keys_confirmed]\n");
  EXPECT_EQ(write(Config2{}),
            "rendezvous_server = ''\n"
            "nat_type = 0\n"
            "serial = 0\n"
            "unlock_pin = ''\n"
            "\n"
            "[options]\n");
}

TEST(RecordsToml, ConfigWithGeneratedKeyPairGolden) {
  Config c;
  c.enc_id = "00AaBbCc+/==";
  c.password = "01XyZ+/9==";
  c.salt = "23456789abcdefghijkmnpqrstuvwxyz";
  c.key_pair = {seq(64, 3), seq(32, 200)};
  c.key_confirmed = true;
  c.keys_confirmed["rs.example.net:21116"] = true;
  auto lines = lines_of(write(c));
  // Counted from the layout: 3 text lines, 102 for the key pair, `key_confirmed`, a blank line,
  // the table header and one entry make 109. The pair takes 1 opening line, 1 + 64 + 1 for the
  // first half, 1 + 32 + 1 for the second and 1 closing line. ASSERT is needed, as the fixed
  // indexes below would otherwise run past the end.
  ASSERT_EQ(lines.size(), 109u);
  EXPECT_EQ(lines[0], "enc_id = '00AaBbCc+/=='");
  EXPECT_EQ(lines[1], "password = '01XyZ+/9=='");
  EXPECT_EQ(lines[2], "salt = '23456789abcdefghijkmnpqrstuvwxyz'");
  EXPECT_EQ(lines[3], "key_pair = [");
  EXPECT_EQ(lines[4], "    [");
  for (int i = 0; i < 64; ++i) EXPECT_EQ(lines[5 + i], fmt::format("    {},", c.key_pair.first[i])) << i;
  // The inner closing bracket stands at the start of the line, followed by the comma of the outer
  // array; the writer indents just the first line of a nested element.
  EXPECT_EQ(lines[69], "],");
  EXPECT_EQ(lines[70], "    [");
  for (int i = 0; i < 32; ++i) EXPECT_EQ(lines[71 + i], fmt::format("    {},", c.key_pair.second[i])) << i;
  EXPECT_EQ(lines[103], "],");
  EXPECT_EQ(lines[104], "]");
  EXPECT_EQ(lines[105], "key_confirmed = true");
  EXPECT_EQ(lines[106], "");
  EXPECT_EQ(lines[107], "[keys_confirmed]");
  EXPECT_EQ(lines[108], "\"rs.example.net:21116\" = true");

  // The key pair alone takes 102 lines.
  c.id = "123456789";
  c.keys_confirmed = {{"plain-key_1", false}};
  auto with_id = lines_of(write(c));
  // One more than before: a non-empty `id` adds a line at the top, and the map still has one
  // entry, now under a name that needs no quotes.
  ASSERT_EQ(with_id.size(), 110u);
  EXPECT_EQ(with_id[0], "id = '123456789'");
  EXPECT_EQ(with_id[109], "plain-key_1 = false");
}

TEST(RecordsToml, Config2WorkedExampleGolden) {
  Config2 c;
  c.rendezvous_server = "rs.example.net:21116";
  c.nat_type = 1;
  c.unlock_pin = "00pinpin==";
  c.trusted_devices_v2 = TomlValue::text("00grants==");
  c.socks = Socks5Server{"proxy.example.net:1080", "alice", "00secret=="};
  c.options = {{"allow-auto-update", "Y"}, {"custom-rendezvous-server", "a.example.net"}};
  auto lines = lines_of(write(c));
  ASSERT_EQ(lines.size(), 14u);
  // The first 12 lines have a fixed order. The two option lines follow the iteration order of an
  // unordered map, so they are compared as a set below.
  std::vector<std::string> head(lines.begin(), lines.begin() + 12);
  EXPECT_EQ(head, (std::vector<std::string>{
                      "rendezvous_server = 'rs.example.net:21116'", "nat_type = 1", "serial = 0",
                      "unlock_pin = '00pinpin=='", "trusted_devices_v2 = '00grants=='", "", "[socks]",
                      "proxy = 'proxy.example.net:1080'", "username = 'alice'", "password = '00secret=='", "",
                      "[options]"}));
  std::set<std::string> opts(lines.begin() + 12, lines.end());
  EXPECT_EQ(opts, (std::set<std::string>{"allow-auto-update = 'Y'",
                                         "custom-rendezvous-server = 'a.example.net'"}));

  // Without a proxy and options; with the legacy list.
  c.socks.reset();
  c.options.clear();
  c.trusted_devices = "legacy";
  c.nat_type = -3;
  c.serial = 7;
  EXPECT_EQ(write(c),
            "rendezvous_server = 'rs.example.net:21116'\n"
            "nat_type = -3\n"
            "serial = 7\n"
            "unlock_pin = '00pinpin=='\n"
            "trusted_devices = 'legacy'\n"
            "trusted_devices_v2 = '00grants=='\n"
            "\n"
            "[options]\n");

  // A present but empty proxy record still writes its table with three empty texts, unlike an
  // unset one, which writes nothing. The reader can thus tell the two apart.
  Config2 empty_socks;
  empty_socks.socks = Socks5Server{};
  EXPECT_EQ(write(empty_socks),
            "rendezvous_server = ''\nnat_type = 0\nserial = 0\nunlock_pin = ''\n\n"
            "[socks]\nproxy = ''\nusername = ''\npassword = ''\n\n[options]\n");
}

// Each row gives an input, its form as a value and its form as a key. Values prefer single quotes,
// go to three when the text has a quote or a line feed, and fall back to escaped double quotes for
// control characters, a run of three single quotes or a quote at the end. The line feed after an
// opening triple quote is dropped by TOML readers, so it is not part of the value. Keys are bare
// or double-quoted, and an empty key must be quoted.
TEST(RecordsToml, StringAndKeyForms) {
  struct Case {
    std::string in, text, key;
  };
  const Case cases[] = {
      {"", "''", "\"\""},
      {"abc", "'abc'", "abc"},
      {"A-z_09", "'A-z_09'", "A-z_09"},
      {"it's", "'''it's'''", "\"it's\""},
      {"a''b", "'''a''b'''", "\"a''b\""},
      {"'a", "''''a'''", "\"'a\""},
      {"a'''b", "\"a'''b\"", "\"a'''b\""},
      {"end'", "\"end'\"", "\"end'\""},
      {"tab\there", "'tab\there'", "\"tab\\there\""},
      {"q\"b\\", "'q\"b\\'", "\"q\\\"b\\\\\""},
      {"cr\rx", "\"cr\\rx\"", "\"cr\\rx\""},
      {"l1\nl2", "'''\nl1\nl2'''", "\"l1\\nl2\""},
      {"l1\nit's", "'''\nl1\nit's'''", "\"l1\\nit's\""},
      {"x\r\ny\"", "\"\"\"\nx\\r\ny\\\"\"\"\"", "\"x\\r\\ny\\\"\""},
      {"\b\f", "\"\\b\\f\"", "\"\\b\\f\""},
      {"\x01\x1b[0m\x7f", "\"\\u0001\\u001B[0m\\u007F\"", "\"\\u0001\\u001B[0m\\u007F\""},
      {"caf\xC3\xA9", "'caf\xC3\xA9'", "\"caf\xC3\xA9\""},
      {"a.b:c d", "'a.b:c d'", "\"a.b:c d\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toml_writer::text(c.in), c.text) << qx_test::to_hex(c.in);
    EXPECT_EQ(toml_writer::key(c.in), c.key) << qx_test::to_hex(c.in);
  }
}

// Every ASCII byte, alone and inside a text: the text is written between single
// quotes exactly when it has no single quote, line feed or control character
// other than tab, and a TOML reader gives back the same text either way.
TEST(RecordsToml, EveryAsciiByteInATextAndAKey) {
  for (unsigned b = 0; b < 0x80; ++b) {
    const char c = static_cast<char>(b);
    // Worked out here from the byte and not asked of the writer, so the two are independent. Tab
    // is the one control character that may stand as it is between single quotes.
    const bool needs_quoting = c == '\'' || c == '\n' || (b < 0x20 && c != '\t') || b == 0x7f;
    const bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // Position matters for a single quote: alone it is at the end of the text and takes the
    // double-quoted form, while between other letters it takes the triple-quoted one.
    for (const std::string& in : {std::string(1, c), "ab" + std::string(1, c) + "cd"}) {
      SCOPED_TRACE(qx_test::to_hex(in));
      const std::string text = toml_writer::text(in);
      if (!needs_quoting) EXPECT_EQ(text, "'" + in + "'");
      else EXPECT_NE(text, "'" + in + "'");
      const std::string key = toml_writer::key(in);
      EXPECT_EQ(key == in, bare);
      toml::table doc;
      // The parse is done by toml++ directly and not through the records, whose leniency would
      // turn a bad value into a default and hide the error.
      ASSERT_NO_THROW(doc = toml::parse(key + " = " + text + "\n"));
      ASSERT_EQ(doc.size(), 1u);
      EXPECT_EQ(doc.cbegin()->first.str(), in);
      const auto* v = doc.cbegin()->second.as_string();
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->get(), in);
    }
  }
}

// The elements passed in are already rendered texts. None or one stays on a single line without a
// trailing comma; from two on, each gets its own indented line and a comma. This is why a one-byte
// key half reads `[3]` inside a multi-line outer array.
TEST(RecordsToml, ArrayLayout) {
  EXPECT_EQ(toml_writer::array({}), "[]");
  EXPECT_EQ(toml_writer::array({"5"}), "[5]");
  EXPECT_EQ(toml_writer::array({"1", "2"}), "[\n    1,\n    2,\n]");
  // Nested arrays keep the same indent; the inner closing bracket starts a line.
  EXPECT_EQ(toml_writer::array({toml_writer::byte_array(Bytes{1, 2}), toml_writer::byte_array(Bytes{3})}),
            "[\n    [\n    1,\n    2,\n],\n    [3],\n]");
}

// A field's number is its position in these lists, and an unknown name gives the number of fields:
// 7, 8 or 3. The match is exact, with no trimming or case folding, so "ID" and "id " are unknown.
// Adding a field moves the later positions and the unknown value, and this test must follow.
TEST(RecordsToml, FieldNameTables) {
  const std::vector<std::string> c1 = {"id", "enc_id", "password", "salt", "key_pair", "key_confirmed",
                                       "keys_confirmed"};
  for (size_t i = 0; i < c1.size(); ++i) EXPECT_EQ(Config::field_from_name(c1[i]), i);
  const std::vector<std::string> c2 = {"rendezvous_server", "nat_type", "serial", "unlock_pin",
                                       "trusted_devices", "trusted_devices_v2", "socks", "options"};
  for (size_t i = 0; i < c2.size(); ++i) EXPECT_EQ(Config2::field_from_name(c2[i]), i);
  const std::vector<std::string> s = {"proxy", "username", "password"};
  for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(Socks5Server::field_from_name(s[i]), i);
  for (const char* other : {"ID", " id", "id ", "", "keys", "Socks"}) {
    EXPECT_EQ(Config::field_from_name(other), 7u) << other;
    EXPECT_EQ(Config2::field_from_name(other), 8u) << other;
    EXPECT_EQ(Socks5Server::field_from_name(other), 3u) << other;
  }
}

// The password, salt and key pair are set here so that their absence from the text is tested.
// Loading the identity file writes this text to the trace log, so a secret added to it would end
// up there. Quotes in a value are escaped, as the `id` shows.
TEST(RecordsToml, DebugText) {
  Config c;
  c.id = "12\"3";
  c.enc_id = "00ab";
  c.password = "secret";
  c.salt = "salty";
  c.key_pair = {Bytes{1}, Bytes{2}};
  c.key_confirmed = true;
  c.keys_confirmed = {{"k1", true}};
  EXPECT_EQ(c.debug_text(),
            "Config { id: \"12\\\"3\", enc_id: \"00ab\", key_confirmed: true, keys_confirmed: {\"k1\": true} }");
  EXPECT_EQ(Config{}.debug_text(), "Config { id: \"\", enc_id: \"\", key_confirmed: false, keys_confirmed: {} }");
}

// --- the lenient reader ---

Config read1(const std::string& text) {
  auto r = Config::from_toml(text);
  EXPECT_TRUE(r.ok()) << text << "\n" << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : Config{};
}
// On a failed read this gives a default record, so a comparison in the caller runs on defaults in
// addition to the failure recorded here.
Config2 read2(const std::string& text) {
  auto r = Config2::from_toml(text);
  EXPECT_TRUE(r.ok()) << text << "\n" << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : Config2{};
}

// A field with a value of the wrong type falls back to its default and the rest of the record is
// still read. An empty text, or one with just a UTF-8 byte order mark, gives the default record
// and not an error.
TEST(RecordsToml, ReaderLeniencyConfig) {
  EXPECT_EQ(read1(""), Config{});
  EXPECT_EQ(read1("\xEF\xBB\xBF"), Config{});

  Config want;
  want.enc_id = "x";
  want.salt = "s";
  EXPECT_EQ(read1("id = 5\nenc_id = 'x'\nsalt = 's'\n"), want);
  EXPECT_EQ(read1("\xEF\xBB\xBFid = [1]\nenc_id = \"x\"\npassword = {a = 1}\nsalt = '''s'''\n"), want);

  struct KpCase {
    const char* text;
    Bytes sk, pk;
  };
  // The pair is taken whole or not at all: it must be exactly two arrays of integers from 0 to
  // 255. In `[[1, 2], [3, 300]]` the first half is fine, yet 300 does not fit a byte, so both
  // halves come out empty. Half a pair is never returned in these cases.
  const KpCase kp[] = {
      {"key_pair = [[1, 2], [3, 300]]", {}, {}},
      {"key_pair = [[], []]", {}, {}},
      {"key_pair = [[1, 2]]", {}, {}},
      {"key_pair = []", {}, {}},
      {"key_pair = [[1], [2], [3]]", {}, {}},
      {"key_pair = [[1, -1], [2]]", {}, {}},
      {"key_pair = [[1, 'a'], [2]]", {}, {}},
      {"key_pair = 'ab'", {}, {}},
      {"key_pair = [[0, 255], [0x10]]", {0, 255}, {16}},
      {"[[key_pair]]\n", {}, {}},
  };
  for (const auto& c : kp) {
    auto r = read1(std::string(c.text) + "\nsalt = 'kept'\n");
    EXPECT_EQ(r.key_pair.first, c.sk) << c.text;
    EXPECT_EQ(r.key_pair.second, c.pk) << c.text;
    // The case that starts with `[[key_pair]]` opens a table, so the `salt` line appended after it
    // belongs to that table and not to the record. Its salt is therefore not checked.
    if (std::string(c.text).find("[[") != 0) {
      EXPECT_EQ(r.salt, "kept") << c.text;
    }
  }

  EXPECT_TRUE(read1("key_confirmed = true").key_confirmed);
  // Nothing is converted to a boolean: the text 'true', the number 1 and an array holding true all
  // leave the default false.
  for (const char* t : {"key_confirmed = 'true'", "key_confirmed = 1", "key_confirmed = [true]"})
    EXPECT_FALSE(read1(t).key_confirmed) << t;

  auto kc = read1("[keys_confirmed]\na = true\n\"b:1\" = false\n");
  EXPECT_EQ(kc.keys_confirmed, (std::unordered_map<std::string, bool>{{"a", true}, {"b:1", false}}));
  // One entry that is not a boolean empties the whole map: `b = 1` also costs the valid `a` and
  // `c`.
  EXPECT_TRUE(read1("[keys_confirmed]\na = true\nb = 1\nc = false\n").keys_confirmed.empty());
  EXPECT_EQ(read1("keys_confirmed = {x = true}").keys_confirmed.size(), 1u);
  EXPECT_EQ(read1("keys_confirmed.x = true\nkeys_confirmed.y = true").keys_confirmed.size(), 2u);
  EXPECT_TRUE(read1("keys_confirmed = true").keys_confirmed.empty());

  // Unknown keys, also whole tables, are skipped.
  auto u = read1("future = 1\nenc_id = 'e'\n[future2]\na = 1\n[future2.sub]\nb = [1, 2]\n");
  EXPECT_EQ(u.enc_id, "e");
}

TEST(RecordsToml, ReaderLeniencyConfig2) {
  EXPECT_EQ(read2(""), Config2{});

  struct IntCase {
    const char* text;
    int32_t want;
  };
  // Numbers outside 32 bits give the default and do not wrap. The row 2147483648 proves it, since
  // wrapping would give INT32_MIN, whereas 4294967296 would wrap to 0 and look the same. A
  // fraction is not rounded: 1.5 gives 0, not 1.
  const IntCase ints[] = {{"nat_type = 4294967296", 0}, {"nat_type = 1.5", 0},         {"nat_type = '1'", 0},
                          {"nat_type = -5", -5},        {"nat_type = 2147483647", INT32_MAX},
                          {"nat_type = -2147483648", INT32_MIN}, {"nat_type = 2147483648", 0},
                          {"nat_type = true", 0},       {"nat_type = 0x10", 16}};
  for (const auto& c : ints) EXPECT_EQ(read2(c.text).nat_type, c.want) << c.text;

  // The options map follows the same rule as the confirmed keys: `b = true` is no text, so `a` and
  // `c` go too, while the field outside the table is kept.
  auto opts = read2("rendezvous_server = 'r:1'\n[options]\na = 'x'\nb = true\nc = 'y'\n");
  EXPECT_TRUE(opts.options.empty());
  EXPECT_EQ(opts.rendezvous_server, "r:1");
  EXPECT_EQ(read2("options.a = 'x'\noptions.\"b.c\" = 'y'").options,
            (std::unordered_map<std::string, std::string>{{"a", "x"}, {"b.c", "y"}}));
  EXPECT_TRUE(read2("options = 'x'").options.empty());
  EXPECT_TRUE(read2("options = 1979-05-27").options.empty());

  // socks: tables in every form, arrays of up to three elements, date-times.
  struct SocksCase {
    const char* text;
    Socks5Server want;
  };
  // An array fills proxy, username and password by position, and a missing element or one of the
  // wrong type becomes an empty text: `[1, 'u', 'p']` gives "", "u", "p". A date-time counts as a
  // present record with default fields, so presence is asserted before the content is read.
  const SocksCase socks[] = {
      {"socks = ['a', 'b']", {"a", "b", ""}},
      {"socks = []", {}},
      {"socks = [1, 'u', 'p']", {"", "u", "p"}},
      {"socks = {}", {}},
      {"socks = {proxy = 'p', extra = 1}", {"p", "", ""}},
      {"[socks]\nproxy = 'p'\nusername = 5\npassword = 'w'\n", {"p", "", "w"}},
      {"socks.proxy = 'p'\nsocks.username = 'u'", {"p", "u", ""}},
      {"socks = 1979-05-27T07:32:00Z", {}},
  };
  for (const auto& c : socks) {
    auto r = read2(c.text);
    ASSERT_TRUE(r.socks.has_value()) << c.text;
    EXPECT_EQ(*r.socks, c.want) << c.text;
  }
  EXPECT_FALSE(read2("nat_type = 1").socks.has_value());

  // trusted_devices_v2 keeps any value as read.
  auto v5 = read2("trusted_devices_v2 = 5");
  // The reader does not judge the type of this value; that is left to the store, which drops a
  // value that is not text, with a warning, before it writes the settings file.
  ASSERT_TRUE(v5.trusted_devices_v2);
  EXPECT_FALSE(v5.trusted_devices_v2->is_text());
  EXPECT_EQ(v5.trusted_devices_v2->node().value<int64_t>(), 5);
  auto vt = read2("trusted_devices_v2 = '00abc'\ntrusted_devices = 'old'");
  ASSERT_TRUE(vt.trusted_devices_v2 && vt.trusted_devices_v2->as_text());
  EXPECT_EQ(*vt.trusted_devices_v2->as_text(), "00abc");
  EXPECT_EQ(vt.trusted_devices, "old");
  // Equality goes by the value and not by where it came from, so one read from a file equals one
  // built in memory. The record comparisons in the round-trip tests depend on this.
  EXPECT_EQ(*vt.trusted_devices_v2, TomlValue::text("00abc"));
  EXPECT_NE(*vt.trusted_devices_v2, *v5.trusted_devices_v2);
}

// Input that fails the whole read, in contrast to the dropped fields above. The cost is high: when
// loading, the store logs the error and uses a default record, so a new failure case here loses
// all the settings in the file. For `socks`, a plain text, number or boolean and an array of four
// fail, although shorter arrays and date-times are accepted.
TEST(RecordsToml, ReaderFailures) {
  struct Case {
    const char* text;
    bool config2;
    const char* needle;  // part of the error message
  };
  const Case cases[] = {
      {"socks = 'host:1080'", true, "invalid type: string \"host:1080\", expected struct Socks5Server"},
      {"socks = 5", true, "expected struct Socks5Server"},
      {"socks = true", true, "expected struct Socks5Server"},
      {"socks = 1.5", true, "expected struct Socks5Server"},
      {"socks = ['a', 'b', 'c', 'd']", true, "invalid length 4"},
      {"id = 'a'\n[id]\n", false, "duplicate field `id`"},
      {"id = 5\n[id]\n", false, "duplicate field `id`"},
      {"keys_confirmed = {}\n[keys_confirmed]\n", false, "duplicate field `keys_confirmed`"},
      {"options = {}\n[options]\n", true, "duplicate field `options`"},
      // Valid TOML, but the field arrives as a dotted key and through a header.
      {"socks.proxy = 'a'\n[socks.sub]\nx = 1\n", true, "duplicate field `socks`"},
      {"options.a = 'x'\n[options.b]\n", true, "duplicate field `options`"},
      {"[socks]\nproxy = 'a'\n[socks.proxy]\n", true, "duplicate field `proxy`"},
      {"id = 'a'\nid = 'b'\n", false, "line"},
      {"enc_id = 'unterminated\n", false, "line 1"},
      {"trusted_devices_v2 = 1979-13-45T00:00:00Z", true, "line"},
      {"enc_id = '\xff'", false, ""},
  };
  for (const auto& c : cases) {
    std::string msg;
    if (c.config2) {
      auto r = Config2::from_toml(c.text);
      ASSERT_FALSE(r.ok()) << c.text;
      msg = r.error().message();
    } else {
      auto r = Config::from_toml(c.text);
      ASSERT_FALSE(r.ok()) << c.text;
      msg = r.error().message();
    }
    EXPECT_NE(msg.find(c.needle), std::string::npos) << c.text << " -> " << msg;
    // A key simply given twice must be reported by the TOML parser with its line, not as a
    // duplicate record field. The duplicate message belongs to a field that comes once as a value
    // or dotted key and again through a header. The empty `needle` matches whatever message comes.
    if (std::string_view(c.needle).find("duplicate") == std::string_view::npos) {
      EXPECT_EQ(msg.find("duplicate field"), std::string::npos) << c.text << " -> " << msg;
    }
  }
  // The type error names the key and its position.
  auto r = Config2::from_toml("nat_type = 1\nsocks = 'h:1'\n");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("socks"), std::string::npos);
  // The line number is counted from 1, and `socks` stands on the second line of the input.
  EXPECT_NE(r.error().message().find("line 2"), std::string::npos);
  // Unknown keys in two forms are no field of the record.
  EXPECT_TRUE(Config2::from_toml("future.a = 1\n[future.b]\nc = 2\n").ok());
}

TEST(RecordsToml, TrustedDevicesV2ValuesWriteAndReadBack) {
  const char* docs[] = {
      "trusted_devices_v2 = 5",
      "trusted_devices_v2 = -1.5",
      "trusted_devices_v2 = 1e300",
      "trusted_devices_v2 = true",
      "trusted_devices_v2 = 1979-05-27T07:32:00.25-07:30",
      "trusted_devices_v2 = 1979-05-27",
      "trusted_devices_v2 = 07:32:01",
      "trusted_devices_v2 = [1, 'a', [2, 3], {x = [4, 5]}]",
      "[trusted_devices_v2]\na = 1\n[trusted_devices_v2.sub]\nb = 'c'\n[trusted_devices_v2.sub.deeper]\n",
  };
  for (const char* d : docs) {
    // The `[socks]` header ends whatever table the case left open, so these tables land at the top
    // level even after `[trusted_devices_v2.sub.deeper]`.
    Config2 c = read2(std::string(d) + "\n[socks]\nproxy = 'p'\n[options]\nk = 'v'\n");
    ASSERT_TRUE(c.trusted_devices_v2) << d;
    std::string out = write(c);
    // The records are compared and not the texts, since the writer may choose another form for the
    // same value.
    Config2 back = read2(out);
    EXPECT_EQ(back, c) << d << "\n" << out;
  }
  // A table value stands before socks and options.
  Config2 t = read2("[trusted_devices_v2]\na = 1\n");
  t.socks = Socks5Server{};
  // A plain value of this field is written among the top-level lines, but a table has to follow
  // them, or the lines after it would become its members. Both forms come before `[socks]` and
  // `[options]`.
  EXPECT_EQ(write(t),
            "rendezvous_server = ''\nnat_type = 0\nserial = 0\nunlock_pin = ''\n\n"
            "[trusted_devices_v2]\na = 1\n\n[socks]\nproxy = ''\nusername = ''\npassword = ''\n\n[options]\n");
}

// The check covers map keys as well as values: 0xff never occurs in UTF-8, and 0xc3 starts a
// two-byte character that is cut off here. The error comes before the file is touched, so the
// store leaves the old file in place.
TEST(RecordsToml, WriterRejectsInvalidUtf8) {
  Config2 c;
  c.options["k"] = "\xff";
  EXPECT_FALSE(c.to_toml().ok());
  Config d;
  d.keys_confirmed["\xc3"] = true;
  EXPECT_FALSE(d.to_toml().ok());
}

// --- round trips through Python's tomllib and tomli_w ---

const std::vector<std::string>& tricky_strings() {
  // Both "\n" and "\\n" are listed, a real line feed and a backslash followed by the letter, which
  // a writer with wrong escaping would mix up.
  static const std::vector<std::string> s = {
      "",       "plain",   "it's",        "a''b",         "a'''b",       "end'",  "'a",
      "t\tab",  "cr\rx",   "l1\nl2",      "l1\nit's\n",   "x\r\ny\"",    "q\"b\\", "\x01\x1b[0m\x7f",
      "\b\f",   "\n",      "\\n",         "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "a.b:c d",
      "'''",    "\"\"\"",  "x'''\ny",     "tab\t'\n''",
  };
  return s;
}

// Gives a Python expression for the text through its hex bytes, so quotes and control characters
// need no escaping in Python source: "it's" becomes `h('69742773')`. The script that evaluates it
// must define `h`.
std::string py(const std::string& s) { return "h('" + qx_test::to_hex(s) + "')"; }

std::string py_bytes(const Bytes& b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) out += fmt::format("{}{}", i ? "," : "", b[i]);
  return out + "]";
}

// Reads one hex-coded document per line and takes the expected values as a Python expression in
// the first argument. Hex holds no line feed, so splitting by lines is exact even for multi-line
// documents. The script does not set a failing exit status on a mismatch; the caller has to
// compare the printed summary.
const char* kPyCompare = R"PY(
import sys, tomllib
h = lambda x: bytes.fromhex(x).decode()
docs = sys.stdin.read().split('\n')
expected = eval(sys.argv[1])
bad = 0
for i, (d, e) in enumerate(zip(docs, expected)):
    got = tomllib.loads(bytes.fromhex(d).decode())
    if got != e:
        bad += 1
        print('case', i, 'got', repr(got), 'want', repr(e))
print('compared', len(expected), 'bad', bad)
)PY";

TEST(RecordsToml, WhatWeWriteTomllibReads) {
  const auto& s = tricky_strings();
  std::vector<std::string> docs;
  std::vector<Config> originals1;
  std::vector<Config2> originals2;
  std::string expected = "[";
  for (size_t i = 0; i < s.size(); ++i) {
    const std::string& a = s[i];
    // Pairs each text with the one five places on, wrapping round. Of the 23 texts, i = 18 gets
    // the empty one, since 18 + 5 = 23, and that is the round in which `id` is left out of the
    // document and of the expected value.
    const std::string& b = s[(i + 5) % s.size()];
    Config c;
    c.id = b;
    c.enc_id = a;
    c.password = b;
    c.salt = a + b;
    // The halves get lengths that reach all three array layouts: at i = 0 the first is empty, at i
    // = 1 both have one byte, and at i = 3 they have 3 and 32.
    c.key_pair = {seq(i, 1), seq(i % 3 == 0 ? 32 : 1, 250)};
    c.key_confirmed = i % 2;
    c.keys_confirmed = {{a, true}, {"k" + std::to_string(i), false}};
    docs.push_back(qx_test::to_hex(write(c)));
    originals1.push_back(c);
    expected += "{";
    if (!b.empty()) expected += "'id':" + py(b) + ",";
    expected += "'enc_id':" + py(a) + ",'password':" + py(b) + ",'salt':" + py(a + b) + ",'key_pair':[" +
                py_bytes(c.key_pair.first) + "," + py_bytes(c.key_pair.second) + "],'key_confirmed':" +
                (c.key_confirmed ? "True" : "False") + ",'keys_confirmed':{" + py(a) + ":True,'k" +
                std::to_string(i) + "':False}},";

    Config2 d;
    d.rendezvous_server = a;
    d.nat_type = static_cast<int32_t>(i) - 3;
    // Odd and even rounds use the two ends of the 32-bit range.
    d.serial = i % 2 ? INT32_MAX : INT32_MIN;
    d.unlock_pin = b;
    d.trusted_devices = a;
    if (i % 3 == 0) d.trusted_devices_v2 = TomlValue::text(b);
    // The conditions i % 3 and i % 2 differ, so within six rounds the grants value and the proxy
    // occur together, each alone, and both absent.
    if (i % 2 == 0) d.socks = Socks5Server{a, b, a};
    d.options = {{a, b}, {b + "x", a}, {"allow-auto-update", "Y"}};
    docs.push_back(qx_test::to_hex(write(d)));
    originals2.push_back(d);
    expected += "{'rendezvous_server':" + py(a) + ",'nat_type':" + std::to_string(d.nat_type) +
                ",'serial':" + std::to_string(d.serial) + ",'unlock_pin':" + py(b) + ",";
    if (!a.empty()) expected += "'trusted_devices':" + py(a) + ",";
    if (d.trusted_devices_v2) expected += "'trusted_devices_v2':" + py(b) + ",";
    if (d.socks) expected += "'socks':{'proxy':" + py(a) + ",'username':" + py(b) + ",'password':" + py(a) + "},";
    expected += "'options':{" + py(a) + ":" + py(b) + "," + py(b + "x") + ":" + py(a) +
                ",'allow-auto-update':'Y'}},";
  }
  expected += "]";
  std::string input;
  // No line feed follows the last document, as Python's split would give one more, empty, entry.
  for (size_t i = 0; i < docs.size(); ++i) input += (i ? "\n" : "") + docs[i];
  auto out = qx_test::run_python(kPyCompare, {expected}, input);
  ASSERT_EQ(out.status, 0) << out.err;
  // The whole output is compared, so a single mismatch line ahead of the summary fails the test,
  // and the message shows it.
  EXPECT_EQ(out.out, fmt::format("compared {} bad 0\n", docs.size())) << out.out;

  // Each record reads back equal with our own reader too.
  for (size_t i = 0; i < docs.size(); i += 2) {
    // Documents alternate: an even index holds a Config and the next one the Config2 of the same
    // round, hence i / 2 for both originals. The settings store relies on the second equality:
    // after a write it keeps the record itself as the parse of the text written, provided the
    // grants value is absent or text.
    EXPECT_EQ(read1(qx_test::from_hex(docs[i])), originals1[i / 2]) << i;
    EXPECT_EQ(read2(qx_test::from_hex(docs[i + 1])), originals2[i / 2]) << i;
  }
}

// Python writes documents with tomli_w (an independent writer); we read them and
// write them again; tomllib must read our text back to the values Python started with.
const char* kPyEmit = R"PY(
import sys, datetime, tomli_w, tomllib
S = ["", "plain", "it's", "a''b", "a'''b", "end'", "'a", "t\tab", "cr\rx", "l1\nl2", "x\r\ny\"",
     "q\"b\\", "\x01\x1b[0m\x7f", "\b\f", "\n", "caf\u00e9 \u65e5 \U0001F600", "a.b:c d", "'''", '"""']
cases = []
for i, a in enumerate(S):
    b = S[(i + 3) % len(S)]
    c1 = {"enc_id": a, "password": b, "salt": a + b,
          "key_pair": [[(i * 7 + k) % 256 for k in range(i * 3)], [255 - k for k in range(i % 4)]],
          "key_confirmed": i % 2 == 0, "keys_confirmed": {a: True, "k%d" % i: False, b + "!": i % 3 == 0}}
    if b:
        c1["id"] = b
    c2 = {"rendezvous_server": a, "nat_type": i - 5, "serial": -(2 ** 31) if i % 2 else 2 ** 31 - 1,
          "unlock_pin": b, "options": {a: b, b + "?": a, "k-%d" % i: ""}}
    if a:
        c2["trusted_devices"] = a
    v2 = [a, 42, 1.25, True, datetime.date(2020, 2, 29), datetime.time(7, 32, 1, 500000),
          datetime.datetime(1979, 5, 27, 7, 32, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=-7))),
          [1, 2, [a, b]], {"x": a, "sub": {"y": [1, 2], "deeper": {}}}, None][i % 10]
    if v2 is not None:
        c2["trusted_devices_v2"] = v2
    if i % 2 == 0:
        c2["socks"] = {"proxy": a, "username": b, "password": a}
    cases.append(("1", c1))
    cases.append(("2", c2))
if sys.argv[1] == "emit":
    for kind, c in cases:
        print(kind, tomli_w.dumps(c).encode().hex())
else:
    ours = sys.stdin.read().split("\n")
    bad = 0
    for i, ((kind, c), d) in enumerate(zip(cases, ours)):
        got = tomllib.loads(bytes.fromhex(d).decode())
        if got != c:
            bad += 1
            print("case", i, "got", repr(got), "want", repr(c))
    print("compared", len(ours), "of", len(cases), "bad", bad)
)PY";

// Runs the same script twice. The first run prints a kind and a hex document per case; the second
// rebuilds the same cases and compares them with our rewritten texts by position. It needs a
// Python with both tomllib and tomli_w.
TEST(RecordsToml, WhatTomliWWritesWeRead) {
  auto emitted = qx_test::run_python(kPyEmit, {"emit"});
  ASSERT_EQ(emitted.status, 0) << emitted.err;
  std::istringstream in(emitted.out);
  std::string kind, hex, ours;
  size_t n = 0;
  while (in >> kind >> hex) {
    std::string doc = qx_test::from_hex(hex);
    std::string back;
    if (kind == "1") {
      // A failed read still gives a default record and thus a line in `ours`, so the later
      // documents stay lined up with their cases.
      back = write(read1(doc));
    } else {
      back = write(read2(doc));
    }
    ours += fmt::format("{}{}", n++ ? "\n" : "", qx_test::to_hex(back));
  }
  // Guards against a pass on little or no output, where there would be nothing to compare.
  ASSERT_GT(n, 10u);
  auto checked = qx_test::run_python(kPyEmit, {"check"}, ours);
  ASSERT_EQ(checked.status, 0) << checked.err;
  // Both counts must equal n: the first is the number of documents we sent, the second the number
  // of cases Python built, so a lost document shows even when all the others match.
  EXPECT_EQ(checked.out, fmt::format("compared {} of {} bad 0\n", n, n)) << checked.out;
}

}  // namespace
}  // namespace pvk_common::config
