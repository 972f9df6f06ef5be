/*
 * Pins down how the authentication scope is built and when the in-memory settings count as
 * agreeing with the files on disk. The AuthScope tests call the pure functions directly and
 * recompute the expected digests in Python, so the C++ hashing isn't checked against itself. The
 * CurrentAuth tests run current_auth_settings on real files, first storing matching values through
 * the configuration store, then altering one file at a time. Each alteration is undone before the
 * next check, because the later steps rely on memory and files agreeing again.
 */
#include "src/trusted_devices/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/options.h"
#include "src/trusted_devices/test_env.h"

namespace {

using namespace libquendrix::trusted_devices;
namespace pc = pvk_common::config;

std::string hex_of(const Bytes32& b) { return qx_test::to_hex(std::string(b.begin(), b.end())); }

// Data travels as hex on the command line, so quotes, control characters and non-ASCII bytes reach
// Python unchanged.
std::string py_sha256_hex(const std::string& data) {
  auto r = qx_test::run_python("import hashlib,sys;print(hashlib.sha256(bytes.fromhex(sys.argv[1])).hexdigest())",
                               {qx_test::to_hex(data)});
  EXPECT_EQ(r.status, 0) << r.err;
  // A SHA-256 digest prints as 64 hex digits; cutting there drops the newline that print adds.
  return r.out.substr(0, 64);
}

TEST(AuthScope, TextAndDigest) {
  const std::string empty = "[null,\"\",\"\",true]";
  EXPECT_EQ(scope_text(std::nullopt, "", "", true), empty);
  // Counted by hand: two brackets, three commas, null and true at four each, and two pairs of
  // quotes make 2 + 3 + 8 + 4 = 17.
  EXPECT_EQ(empty.size(), 17u);
  auto s = derive_auth_settings(Password{}, {}, false);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(hex_of(s->scope), py_sha256_hex(empty));
  EXPECT_FALSE(s->password_hash);
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->expiration_days, 90u);

  // Escaping of the salt and the two-factor value; non-ASCII and 0x7F copied.
  EXPECT_EQ(scope_text(std::nullopt, "a\"b\\c\nd\x01\x7f\xC3\xA9", "\t/", false),
            "[null,\"a\\\"b\\\\c\\nd\\u0001\x7f\xC3\xA9\",\"\\t/\",false]");

  // A plain permanent password: SHA-256 of password then salt, written as bytes.
  auto pw = derive_auth_settings(Password{"pw", "s\""}, {{"2fa", "K"}}, false);
  ASSERT_TRUE(pw.ok());
  ASSERT_TRUE(pw->password_hash);
  EXPECT_EQ(hex_of(*pw->password_hash), py_sha256_hex("pws\""));
  std::string text = "[[";
  // Rebuilds the hash as decimal numbers with a comma before each but the first, so bytes 1, 2
  // would read "1,2". The scope digests this text, not the raw 32 bytes.
  for (size_t i = 0; i < 32; ++i)
    text += fmt::format("{}{}", i ? "," : "", (*pw->password_hash)[i]);
  text += "],\"s\\\"\",\"K\",true]";
  EXPECT_EQ(hex_of(pw->scope), py_sha256_hex(text));
}

TEST(AuthScope, WhichOptionsTakePart) {
  // The password stays empty and the salt fixed, so a changed digest can only come from the
  // options passed in.
  auto scope = [](OptionMap m) { return derive_auth_settings(Password{"", "salt"}, m, false)->scope; };
  const Bytes32 base = scope({});
  EXPECT_EQ(scope({{"enable-trusted-devices", "Y"}}), base);
  // Only the exact text "N" switches the feature off; a lowercase "n" leaves it enabled, as an
  // absent option does.
  EXPECT_EQ(scope({{"enable-trusted-devices", "n"}}), base);
  EXPECT_NE(scope({{"enable-trusted-devices", "N"}}), base);
  EXPECT_EQ(scope({{"2fa", ""}}), base);
  EXPECT_NE(scope({{"2fa", "x"}}), base);
  // The expiry period is not part of the scope text, which is why current_auth_settings has to
  // compare it separately.
  EXPECT_EQ(scope({{"trusted-device-expiration-days", "7"}}), base);
  EXPECT_EQ(derive_auth_settings(Password{}, {{"trusted-device-expiration-days", "7"}}, false)->expiration_days, 7u);
  EXPECT_NE(derive_auth_settings(Password{"", "other"}, {}, false)->scope, base);
}

TEST(AuthScope, PartialRecordReaders) {
  auto pw = password_from_toml(
      "id = \"x\"\nenc_id = \"\"\npassword = \"p\"\nsalt = \"s\"\nkey_pair = [[1, 2], [3]]\nkey_confirmed = true\n"
      "[keys_confirmed]\nhost = true\n");
  ASSERT_TRUE(pw.ok()) << pw.error().message();
  EXPECT_EQ(pw->password, "p");
  EXPECT_EQ(pw->salt, "s");
  EXPECT_FALSE(password_from_toml("password = 1\n").ok());
  // A repeated key already fails in the TOML parse, before any field is looked at.
  EXPECT_FALSE(password_from_toml("salt = \"a\"\nsalt = \"b\"\n").ok());

  auto o = options_from_toml("nat_type = 1\n[options]\na = \"1\"\n");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->options, (OptionMap{{"a", "1"}}));
  EXPECT_FALSE(options_from_toml("[options]\na = 1\n").ok());
  EXPECT_FALSE(options_from_toml("options = \"x\"\n").ok());
  EXPECT_FALSE(options_from_toml("options = [\n").ok());
}

// The options reader and the settings record's reader share one kept parse of
// the settings text: in any order, each text gives its own answer, errors
// included, and a duplicate field is still refused by the record's reader
// after the options reader parsed the same bytes.
TEST(AuthScope, SharedSettingsParseAnswersEachText) {
  const std::string a = "serial = 1\n[options]\nk = \"a\"\n";
  const std::string b = "serial = 2\n[options]\nk = \"b\"\n";
  const std::string bad = "serial = 3\n[options\n";
  const std::string dup = "options.k = \"d\"\n[options]\nj = \"e\"\n";
  // The order covers an immediate repeat, a switch, a return to an earlier text, and good texts
  // straight after a failed parse, so a stale kept document would show up as a wrong answer.
  for (const std::string* text : {&a, &a, &b, &a, &bad, &b, &bad, &b}) {
    auto o = options_from_toml(*text);
    auto r = pvk_common::config::Config2::from_toml(*text);
    // Compares addresses, not contents: the loop walks pointers to the strings above.
    if (text == &bad) {
      EXPECT_FALSE(o.ok());
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(o.error().message(), r.error().message());
      continue;
    }
    ASSERT_TRUE(o.ok() && r.ok());
    const std::string want = text == &a ? "a" : "b";
    EXPECT_EQ(o->options, (OptionMap{{"k", want}}));
    EXPECT_EQ(r->options.at("k"), want);
    EXPECT_EQ(r->serial, text == &a ? 1 : 2);
  }
  EXPECT_FALSE(options_from_toml(dup).ok());
  auto r = pvk_common::config::Config2::from_toml(dup);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "duplicate field `options`");
}

class CurrentAuth : public td_test::TrustedEnv {};

TEST_F(CurrentAuth, MemoryAndFilesMustAgree) {
  // Nothing anywhere: the defaults agree.
  auto s = current_auth_settings();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(hex_of(s->scope), py_sha256_hex("[null,\"\",\"\",true]"));

  // Stored through the configuration store: memory and files agree.
  ASSERT_TRUE(pc::Config::set_options({{"2fa", "K"}, {"trusted-device-expiration-days", "7"}}).ok());
  ASSERT_TRUE(pc::Config::set_permanent_password("secret"));
  s = current_auth_settings();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->two_factor, "K");
  EXPECT_EQ(s->expiration_days, 7u);
  EXPECT_TRUE(s->password_hash);

  // A settings file that says something else: out of sync, also for the period alone.
  const std::string settings = qx_test::read_file(file2());
  struct Case {
    std::string text;
    std::string error;
  };
  // The first case keeps "K" and changes only the period, 7 to 30, so the scopes match and the
  // period check must catch it. The second does the reverse. A wrong type and broken syntax fail
  // while parsing, giving the Read message; invalid UTF-8 is refused earlier, in read_text, giving
  // the Open message.
  const Case cases[] = {
      {"[options]\n2fa = \"K\"\ntrusted-device-expiration-days = \"30\"\n", kAuthOutOfSync},
      {"[options]\n2fa = \"L\"\ntrusted-device-expiration-days = \"7\"\n", kAuthOutOfSync},
      {"[options]\n2fa = 5\n", "Read trusted-device authentication settings"},
      {"[options\n", "Read trusted-device authentication settings"},
      {"a = \"\xff\"\n", "Open trusted-device authentication settings"},
  };
  for (const auto& c : cases) {
    put(file2(), c.text);
    auto r = current_auth_settings();
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  put(file2(), settings);
  EXPECT_TRUE(current_auth_settings().ok());

  // Missing identity file: an empty password on the file side.
  const std::string identity = qx_test::read_file(file1());
  std::filesystem::remove(file1());
  // Memory still holds the hash of "secret", so the two scopes differ. A missing file is not
  // itself an error.
  EXPECT_EQ(current_auth_settings().error().message(), kAuthOutOfSync);
  put(file1(), identity);
  EXPECT_TRUE(current_auth_settings().ok());

  // An override layer applies to both sides alike.
  pc::override_settings().replace({{"2fa", "O"}});
  s = current_auth_settings();
  ASSERT_TRUE(s.ok());
  // The file still says "K"; governing_options lays the override over it, just as the memory side
  // sees it.
  EXPECT_EQ(s->two_factor, "O");
}

TEST_F(CurrentAuth, UnreadableFileIsAnOpenError) {
  // Mode 0 does not stop root from opening the file, so the expected failure would never occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  put(file1(), "salt = \"x\"\n");
  ::chmod(file1().c_str(), 0);
  // The settings file is read before the identity file, and that read must succeed for this error
  // to come from the identity file.
  auto r = current_auth_settings();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Open trusted-device authentication settings");
}

}  // namespace
