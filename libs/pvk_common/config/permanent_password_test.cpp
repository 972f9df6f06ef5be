/*
 * Tests how the permanent password is hashed, sealed, validated, preset and changed, and when the
 * salt may be replaced. The fixture points HOME at a temporary directory, fakes the machine id and
 * empties the preset and built-in settings, so a test starts from an empty record in the
 * process-wide config cache. Tests either put a record straight into that cache or go through
 * Config's setters, then read back the cache, the file on disk or the captured log lines. Small
 * helpers build the stored forms by hand, which lets the tests feed in damaged texts as well.
 */
#include "libs/pvk_common/config/permanent_password.h"

#include <gtest/gtest.h>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/identity.h"
#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/config/password_security.h"
#include "libs/pvk_common/config/store_internal.h"
#include "libs/pvk_common/log/log.h"
#include "libs/sys/machine_id.h"
#include "libs/sys/testing/fakes.h"
#include "tests/support/support.h"

namespace pvk_common::config {
namespace {

using pvk_common::log::Capture;
using pvk_common::log::Level;
namespace pp = permanent_password;

std::string b64(std::string_view s) {
  return password_security::base64_encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}
std::string b64(const PasswordHash& h) { return password_security::base64_encode(h); }
// Returns the Base64 of the encrypted blob without a marker; the caller puts "00" or "01" in front
// to choose the stored form.
std::string seal(std::string_view s) {
  auto blob = symmetric_crypt({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, true);
  EXPECT_TRUE(blob);
  return password_security::base64_encode(*blob);
}
// Builds the same layers as Config::set_permanent_password, but with a salt of the test's choice.
std::string hash_form(std::string_view password, std::string_view salt) {
  return "01" + seal("00" + b64(password_hash(password, salt)));
}
std::string foreign_blob() { return b64(std::string(40, '\x07')); }  // opens under no key

// The settings and the cache are shared by the whole process, so both the constructor and the
// destructor reset the settings; otherwise a preset left by one test would change the outcome of
// the next.
class PermanentPasswordTest : public ::testing::Test {
 protected:
  PermanentPasswordTest() {
    pvk_common::reset_machine_id();
    preset_settings().replace({});
    builtin_settings().replace({});
    // Runs after the members below are initialized, so HOME already names the temporary directory
    // when the cache is first touched.
    set_memory(Config{});
    // The first use of the cache in a process runs the first load, which may store.
    std::filesystem::remove(Config::file_path(""));
  }
  ~PermanentPasswordTest() override {
    preset_settings().replace({});
    builtin_settings().replace({});
    pvk_common::reset_machine_id();
  }
  // Replaces the cached record without writing a file, so file_exists() afterwards shows whether
  // the code under test stored something.
  static void set_memory(Config cfg) {
    auto& c = store_internal::config_cache();
    std::unique_lock lock(c.mu);
    c.value = std::move(cfg);
  }
  bool file_exists() const { return std::filesystem::exists(Config::file_path("")); }

  // Declaration order matters: env_ reads home_.path() while it is being built, and being
  // destroyed first it lets go of HOME before the directory object ends.
  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
  sys::ScopedSource<sys::MachineIdSource> machine_{
      sys::machine_id_source(), std::make_shared<sys::FakeMachineId>("11111111-2222-3333-4444-555555555555")};
};

TEST_F(PermanentPasswordTest, HashMatchesPeerAndHashFormIs118Chars) {
  // Python computes the digest independently, which pins the order of the input: password bytes
  // first, then salt bytes.
  auto r = qx_test::run_python("import hashlib; print(hashlib.sha256(b'pa55' + b'salt-x').hexdigest())");
  ASSERT_EQ(r.status, 0);
  PasswordHash h = password_hash("pa55", "salt-x");
  // The digest is 64 hex characters; the cut drops the newline that print adds.
  EXPECT_EQ(qx_test::to_hex(std::string(h.begin(), h.end())), r.out.substr(0, 64));
  // The length does not depend on the password, because only its 32-byte digest is sealed.
  for (const char* pw : {"a", "pa55", "a much longer password than most people use"}) {
    std::string storage = hash_form(pw, "salt-x");
    EXPECT_EQ(storage.size(), 118u);
    EXPECT_EQ(pp::decode_hash_storage(storage), password_hash(pw, "salt-x"));
  }
  std::string salt = random_string(kSaltLength, kRandomAlphabet);
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(salt.find_first_not_of(kRandomAlphabet), std::string::npos);
}

TEST_F(PermanentPasswordTest, ValidateStorage) {
  // The two "00" texts that do not decrypt differ in outcome: the one made of 15 bytes passes as a
  // plain password and stays unchanged, while the 40-byte one is an error. "01garbage" likewise
  // counts as plain.
  struct Case {
    std::string password;
    std::string salt;
    std::string error;  // empty: success
    std::string after;  // the password after validation
  } cases[] = {
      {"", "", "", ""},
      {"x", "", "", "x"},
      {"plain secret", "", "", "plain secret"},
      {"00" + seal("old plain"), "", "", "old plain"},
      {"00" + b64(std::string(15, 'a')), "", "", "00" + b64(std::string(15, 'a'))},
      {"00" + foreign_blob(), "s", "Invalid permanent password encrypted hash storage", "00" + foreign_blob()},
      {"01garbage", "", "", "01garbage"},
      {hash_form("pw", "s"), "s", "", hash_form("pw", "s")},
      {"01" + seal("00" + b64("not 32 bytes")), "s", "Invalid permanent password encrypted hash storage", ""},
  };
  for (auto& c : cases) {
    Config rec;
    rec.password = c.password;
    rec.salt = c.salt;
    Status st = pp::validate_storage(rec);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.password;
      // For a sealed "01" case `after` comes from a separate seal() call, so the texts are not
      // compared; "01garbage" is fixed text and can be.
      if (c.password.substr(0, 2) != "01" || c.password == "01garbage") {
        EXPECT_EQ(rec.password, c.after);
      }
    } else {
      ASSERT_FALSE(st.ok()) << c.password;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  // A well-formed hash without its salt can match no attempt, so the empty salt is an error of its
  // own.
  Config no_salt;
  no_salt.password = hash_form("pw", "s");
  Status st = pp::validate_storage(no_salt);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Permanent password hash storage requires a non-empty salt");
}

TEST_F(PermanentPasswordTest, UsableStorage) {
  // The salt flag matters only for the hash form: the same text is usable with a salt and unusable
  // without one, and plain texts need none.
  struct Case {
    std::string storage;
    bool salt;
    bool usable;
    const char* log;  // expected error line, or nullptr
  } cases[] = {
      {"", true, false, nullptr},
      {hash_form("pw", "s"), true, true, nullptr},
      {hash_form("pw", "s"), false, false, nullptr},
      {"01" + seal("00" + b64("short")), true, false,
       "Permanent password storage looks current but cannot be decoded as a hash"},
      {"x", false, true, nullptr},
      {"plain", false, true, nullptr},
      {"00" + seal("old"), false, true, nullptr},
      {"00" + foreign_blob(), true, false, "Permanent password storage looks encrypted but cannot be decrypted"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the errors of earlier cases out of the count.
    Capture cap;
    EXPECT_EQ(pp::is_usable_storage(c.storage, c.salt), c.usable) << c.storage;
    // Being unusable is not always logged: an empty text and a hash without salt give no error
    // line, an undecodable text gives exactly one.
    auto errors = cap.find("", Level::Error);
    if (c.log) {
      ASSERT_EQ(errors.size(), 1u) << c.storage;
      EXPECT_EQ(errors[0], c.log);
      EXPECT_EQ(cap.lines()[0].target, "pvk_common::config::permanent_password");
    } else {
      EXPECT_TRUE(errors.empty()) << c.storage;
    }
  }
}

TEST_F(PermanentPasswordTest, SetSaltRefusals) {
  Config rec;
  // The stored hash covers "pw" plus "old"; under the salt "new" the right password would no
  // longer match, hence the refusal and the absent file.
  rec.password = hash_form("pw", "old");
  rec.salt = "old";
  set_memory(rec);
  Capture cap;
  Config::set_salt("new");
  EXPECT_EQ(Config::get_password_storage_and_salt().second, "old");
  EXPECT_EQ(cap.find("Refusing to set salt because permanent password is hashed", Level::Error).size(), 1u);
  EXPECT_FALSE(file_exists());

  // With the salt already lost there is nothing left to protect, so the new one is accepted with a
  // warning.
  rec.salt = "";
  set_memory(rec);
  Config::set_salt("new");
  EXPECT_EQ(Config::get_password_storage_and_salt().second, "new");
  EXPECT_EQ(cap.find("Salt is empty but permanent password is hashed and salt is empty", Level::Warn).size(), 1u);

  // These forms hold no salted hash, so replacing the salt does not invalidate them.
  for (std::string stored : {std::string(""), std::string("p"), std::string("plain"), "00" + seal("enc")}) {
    Config plain;
    plain.password = stored;
    plain.salt = "old";
    set_memory(plain);
    Config::set_salt("fresh");
    EXPECT_EQ(Config::get_password_storage_and_salt().second, "fresh") << stored;
  }
  set_memory(Config{});
  std::string generated = Config::get_salt();
  EXPECT_EQ(generated.size(), 32u);
  // The first call generates a salt and keeps it; the second must return the same one, or hashes
  // made in between would stop matching.
  EXPECT_EQ(Config::get_salt(), generated);
}

TEST_F(PermanentPasswordTest, SetPermanentPassword) {
  builtin_settings().replace({{"disable-change-permanent-password", "Y"}});
  EXPECT_FALSE(Config::set_permanent_password("x"));
  builtin_settings().replace({});

  EXPECT_TRUE(Config::set_permanent_password(""));  // nothing stored: nothing written
  EXPECT_FALSE(file_exists());

  ASSERT_TRUE(Config::set_permanent_password("hunter2"));
  auto [storage, salt] = Config::get_password_storage_and_salt();
  EXPECT_EQ(storage.size(), 118u);
  EXPECT_EQ(storage.substr(0, 2), "01");
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(pp::decode_hash_storage(storage), password_hash("hunter2", salt));
  // Reading the file directly shows what was written, independent of the cache.
  EXPECT_EQ(load_config_file<Config>("").password, storage);  // the hash form is written as is
  EXPECT_TRUE(pp::is_set());
  auto eff = effective_permanent_password_hash(storage, salt, false);
  EXPECT_EQ(eff.hash, password_hash("hunter2", salt));

  ASSERT_TRUE(Config::set_permanent_password(""));
  // Clearing empties the password but keeps the salt.
  EXPECT_EQ(Config::get_password_storage_and_salt(), std::make_pair(std::string(), salt));
  EXPECT_FALSE(pp::is_set());
}

TEST_F(PermanentPasswordTest, PresetsAndPlainStorage) {
  preset_settings().replace({{"password", "preset-pw"}});
  EXPECT_TRUE(pp::is_preset());
  EXPECT_TRUE(pp::is_set());
  EXPECT_TRUE(Config::set_permanent_password("preset-pw"));
  EXPECT_FALSE(file_exists());  // the preset already applies
  // Fetched before the hash below, which must use this same salt even though its own salt argument
  // is empty.
  std::string salt = pp::effective_salt();
  EXPECT_EQ(effective_permanent_password_hash("", "", false).hash, password_hash("preset-pw", salt));

  PasswordHash h = password_hash("hashed-preset", "psalt");
  // Here the preset password is itself a digest, so it is returned as it stands and not hashed
  // again.
  preset_settings().replace({{"password", "00" + b64(h)}, {"salt", "psalt"}});
  EXPECT_TRUE(pp::is_preset());
  EXPECT_EQ(pp::effective_salt(), "psalt");
  auto eff = effective_permanent_password_hash("", "", false);
  EXPECT_EQ(eff.hash, h);
  EXPECT_EQ(eff.salt, "psalt");
  // A salt next to a password that is not a hash text makes the preset invalid; it does not fall
  // back to plain.
  preset_settings().replace({{"password", "not a hash"}, {"salt", "psalt"}});
  EXPECT_FALSE(pp::is_preset());
  preset_settings().replace({});

  // A plain stored password is hashed with the salt, also an empty one.
  EXPECT_EQ(effective_permanent_password_hash("plain", "", false).hash, password_hash("plain", ""));
  // With the last argument true the "00" text is decrypted first, so "older" is hashed and not its
  // encrypted form.
  EXPECT_EQ(effective_permanent_password_hash("00" + seal("older"), "s", true).hash, password_hash("older", "s"));
}

}  // namespace
}  // namespace pvk_common::config
