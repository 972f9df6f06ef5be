/*
 * Checks what a change of options, password or salt, or a pushed configuration, does to the stored
 * grants, by reading the settings file back instead of relying on the returned status alone. A
 * test seeds a grant set bound to a scope, runs one of the reconcile tasks, then decrypts the
 * stored set and compares records, scope and settings. Where the order of steps matters, observe()
 * hooks the callback that store_grants runs after a successful write, so the file is also captured
 * between the steps of a locked change. Tests seed before they call observe(), so the snapshots
 * hold the stores of the change under test.
 */
#include "src/trusted_devices/reconcile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/config/password_security.h"
#include "libs/pvk_common/config/trusted_fields.h"
#include "libs/pvk_common/log/log.h"
#include "src/trusted_devices/auth.h"
#include "src/trusted_devices/storage.h"
#include "src/trusted_devices/test_env.h"

namespace {

using namespace libquendrix::trusted_devices;
namespace pc = pvk_common::config;
using pvk_common::log::Capture;
using pvk_common::log::Level;
using td_test::kNow;

// Gives each `v` its own verifier, time and id: 1 yields a verifier of 0x01 bytes, the time kNow -
// 999 and the id "dev1".
Record grant(uint8_t v, int64_t expires) {
  Record r;
  r.verifier.fill(v);
  r.info = {kNow - 1000 + v, expires, "dev" + std::to_string(v), "n", "p"};
  return r;
}

// The grant set in a stored text, opened with the store's own decryption.
std::optional<Grants> open_set(const std::string& stored) {
  // An absent field is not the same as a stored empty set: the first gives nullopt, the second a
  // Grants without records.
  if (stored.empty()) return std::nullopt;
  // Drops the two-character "00" prefix, which is not part of the Base64 text.
  auto blob = pvk_common::password_security::base64_decode(std::string_view(stored).substr(2));
  EXPECT_TRUE(blob);
  auto plain = pc::symmetric_crypt(*blob, false);
  EXPECT_TRUE(plain);
  auto g = Grants::from_json(std::string(plain->begin(), plain->end()));
  EXPECT_TRUE(g.ok());
  return *g;
}

class Reconcile : public td_test::ClockedEnv {
 protected:
  // The observer's callback captures `this`, so it is removed before the fixture's members go. The
  // poison flag and the builtin settings outlive the test and would change the outcome of the next
  // one if left set.
  ~Reconcile() override {
    observer_.reset();
    storage::set_storage_poisoned(false);
    pc::builtin_settings().replace({});
  }

  // Snapshots of the settings file taken at every grant store.
  struct Snapshot {
    // A copy of the whole file, so a test can tell whether the options had been written by the
    // time of this store.
    pc::Config2 file;
    std::optional<Grants> grants;
  };
  std::vector<Snapshot> snapshots_;
  // The settings file at every grant store, looked at between the steps of a
  // locked sequence.
  void observe() {
    // The callback runs inside store_grants, while the task under test still holds the storage
    // lock. It therefore reads the file directly; calling lock_storage() here would block on a
    // mutex its own thread already holds.
    observer_.emplace(trusted_devices_env(), [this](TrustedDevicesEnv& e) {
      e.store_observer = [this] {
        auto file = pc::read_config2_file();
        ASSERT_TRUE(file.ok());
        const std::string* v2 = file->trusted_devices_v2 ? file->trusted_devices_v2->as_text() : nullptr;
        snapshots_.push_back({*file, open_set(v2 ? *v2 : "")});
      };
    });
  }
  std::optional<sys::ScopedSource<TrustedDevicesEnv>> observer_;

  // The scope of the settings as they are now. A test calls it before and after a change to see
  // whether the change moved the scope.
  static Bytes32 scope() {
    auto s = current_auth_settings();
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s->scope;
  }
  static std::optional<Grants> stored() { return open_set(pc::read_trusted_device_fields()->grants); }
};

// Follows revoke_around through both of its stores, using an option whose change alters the scope.
TEST_F(Reconcile, OptionWriteRevokesAroundTheChange) {
  ASSERT_TRUE(pc::Config::set_options({{"2fa", "K"}}).ok());
  const Bytes32 before = scope();
  seed({grant(1, 0), grant(2, kNow + kDayMs)}, before);
  observe();

  const OptionMap next{{"2fa", "K"}, {"enable-trusted-devices", "N"}};
  ASSERT_TRUE(policy::apply_options_change(next, true).ok());
  // One store comes before the option write and one after it. If the process stopped in between,
  // the file would hold an empty set without a scope, not the old grants beside half-changed
  // settings.
  ASSERT_EQ(snapshots_.size(), 2u);
  // First store: empty, without a scope, options not yet written.
  EXPECT_FALSE(snapshots_[0].file.options.count("enable-trusted-devices"));
  ASSERT_TRUE(snapshots_[0].grants);
  EXPECT_TRUE(snapshots_[0].grants->records.empty());
  EXPECT_FALSE(snapshots_[0].grants->scope);
  // Second store: options written, the empty set bound to the new scope.
  EXPECT_EQ(snapshots_[1].file.options.at("enable-trusted-devices"), "N");
  ASSERT_TRUE(snapshots_[1].grants);
  EXPECT_TRUE(snapshots_[1].grants->records.empty());
  const Bytes32 after = scope();
  // Shows that the option counts towards the scope; without this the next check could pass with
  // the set still bound to the old scope.
  EXPECT_NE(after, before);
  EXPECT_EQ(snapshots_[1].grants->scope, after);
  // Both sets are empty, so the generation is what tells them apart: each reset gives a new one.
  EXPECT_NE(snapshots_[1].grants->generation, snapshots_[0].grants->generation);
  // The independent peer opens the final text to the same set.
  EXPECT_EQ(td_test::py_open(pc::read_trusted_device_fields()->grants), snapshots_[1].grants->to_json());
}

// Re-dating can shorten a grant's life but does not lengthen it, and the scope stays the same
// because the expiry period is not part of it.
TEST_F(Reconcile, ExpiryPeriodChangeAloneRedates) {
  ASSERT_TRUE(pc::Config::set_options({{"2fa", "K"}}).ok());
  seed({grant(1, kNow + 30 * kDayMs), grant(2, kNow + 2 * kDayMs)}, scope());
  const Bytes32 bound = scope();

  ASSERT_TRUE(policy::apply_options_change({{"2fa", "K"}, {kOptionExpiration, "7"}}, false).ok());
  auto g = stored();
  ASSERT_TRUE(g);
  ASSERT_EQ(g->records.size(), 2u);
  // With 7 days, the grant due in 30 days is cut to 7, while the one due in 2 days already ends
  // sooner and keeps its date.
  EXPECT_EQ(g->records[0].info.expires_at, kNow + 7 * kDayMs);
  EXPECT_EQ(g->records[1].info.expires_at, kNow + 2 * kDayMs);
  EXPECT_EQ(g->scope, bound);
  EXPECT_EQ(pc::Config::get_option(kOptionExpiration), "7");

  ASSERT_TRUE(policy::apply_options_change({{"2fa", "K"}, {kOptionExpiration, "0"}}, false).ok());
  auto after = stored();
  ASSERT_TRUE(after);
  // A period of 0 days means no expiry, stored as expires_at 0, and it applies to grants that had
  // a date before.
  for (const auto& r : after->records) EXPECT_EQ(r.info.expires_at, 0);
}

// Grants bound to a foreign scope must not block an expiry change, nor be re-dated by it; the
// options are written and the set is left as it was.
TEST_F(Reconcile, ExpiryChangeWithGrantsOutOfSyncWarnsAndKeepsThem) {
  Bytes32 other;
  other.fill(0xAA);
  seed({grant(1, kNow + 30 * kDayMs)}, other);
  const std::string v2 = pc::read_trusted_device_fields()->grants;
  Capture cap;
  // Both calls change the period, first to 7 and then from 7 to 30, so both reach the out-of-sync
  // branch.
  ASSERT_TRUE(policy::apply_options_change({{kOptionExpiration, "7"}}, false).ok());
  ASSERT_TRUE(policy::apply_options_change({{kOptionExpiration, "30"}}, false).ok());
  EXPECT_EQ(pc::Config::get_option(kOptionExpiration), "30");
  // Comparing the encrypted text is stricter than comparing the sets: sealing uses a random nonce,
  // so even storing an identical set again would change it.
  EXPECT_EQ(pc::read_trusted_device_fields()->grants, v2);
  auto warn = cap.find("Trusted-device grants remain out of sync; applying options without changing those grants",
                       Level::Warn);
  // Two calls but one warning, because the second falls within the 30-second throttle window.
  EXPECT_EQ(warn.size(), 1u);
}

TEST_F(Reconcile, OptionWriteWithoutGrantWorkTakesNoLock) {
  seed({grant(1, 0)}, scope());
  const std::string before = pc::read_trusted_device_fields()->grants;
  // Poisoning makes lock_storage() fail, so a success below proves that the path never asked for
  // the lock.
  storage::set_storage_poisoned(true);
  EXPECT_TRUE(policy::apply_options_change({{"theme", "dark"}}, false).ok());
  EXPECT_EQ(pc::Config::get_option("theme"), "dark");
  // A trust change needs the lock, and says so.
  auto r = policy::apply_options_change({{"2fa", "x"}}, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Trusted-device storage lock is poisoned");
  storage::set_storage_poisoned(false);
  EXPECT_EQ(pc::read_trusted_device_fields()->grants, before);
  // The precheck fails before set_options is reached, so the refused option is absent from memory
  // as well.
  EXPECT_EQ(pc::Config::get_option("2fa"), "");
}

// The precheck has to fail before anything is written. Otherwise revoke_around would already have
// stored an empty set by the time it found that it could not bind it to the settings.
TEST_F(Reconcile, PrecheckRefusesWhileSettingsAreOutOfSync) {
  seed({grant(1, 0)}, scope());
  // The settings file says something the memory does not.
  put(file2(), "trusted_devices_v2 = \"" + pc::read_trusted_device_fields()->grants +
                   "\"\n[options]\n2fa = \"other\"\n");
  const std::string changed = bytes2();
  auto r = policy::apply_options_change({{"2fa", "new"}}, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kAuthOutOfSync);
  EXPECT_EQ(bytes2(), changed);
  EXPECT_EQ(pc::Config::get_option("2fa"), "");
  // The salt and password tasks run the same precheck when told that the value differs, and they
  // also leave the file byte for byte as it was.
  auto s = set_salt_task("abc", true);
  EXPECT_EQ(s.error().message(), kAuthOutOfSync);
  auto p = set_permanent_password_task("pw", true);
  EXPECT_EQ(p.error().message(), kAuthOutOfSync);
  EXPECT_EQ(bytes2(), changed);
}

TEST_F(Reconcile, PasswordWrites) {
  // Nothing stored: the password changes, the grant fields stay absent.
  auto r = set_permanent_password_task("first", permanent_password_would_change("first"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(pc::read_trusted_device_fields()->grants, "");
  // With neither field stored, locked_change runs the change alone; no empty set is created as a
  // side effect.
  EXPECT_FALSE(*pc::has_trusted_device_grants());

  // Only an older list: it is emptied and an empty set bound to the new scope stored.
  put(file2(), "trusted_devices = \"" + td_test::py_seal("[]") + "\"\n" + bytes2());
  observe();
  // The sealed list has no entries, but its text is not empty, and that is enough to count as
  // grants being present.
  r = set_permanent_password_task("second", true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  ASSERT_EQ(snapshots_.size(), 2u);
  EXPECT_FALSE(snapshots_[0].grants->scope);
  EXPECT_EQ(pc::read_trusted_device_fields()->legacy, "");
  EXPECT_EQ(stored()->scope, scope());
  EXPECT_TRUE(stored()->records.empty());

  // Changing the password disabled: false, no grant touched.
  snapshots_.clear();
  pc::builtin_settings().replace({{"disable-change-permanent-password", "Y"}});
  EXPECT_FALSE(permanent_password_would_change("third"));
  // Passing true still runs the precheck, which succeeds here. The task then asks again whether
  // the password would change, gets false, and skips the locked revocation.
  r = set_permanent_password_task("third", true);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(snapshots_.empty());
}

TEST_F(Reconcile, PasswordWouldChange) {
  // Clearing a password counts as a change only when one is stored, so the same call gives false
  // here and true after the write below.
  EXPECT_FALSE(permanent_password_would_change(""));
  EXPECT_TRUE(permanent_password_would_change("x"));
  ASSERT_TRUE(pc::Config::set_permanent_password("x"));
  EXPECT_TRUE(permanent_password_would_change(""));
  EXPECT_TRUE(permanent_password_would_change("x"));  // a stored password: any write counts
}

TEST_F(Reconcile, RefusedSaltStillRevokesAndRebinds) {
  ASSERT_TRUE(pc::Config::set_permanent_password("pw"));  // hash form: salt changes are refused
  // Taken after the password write, since the seeded set has to match the settings that the salt
  // task will see.
  const Bytes32 bound = scope();
  seed({grant(1, 0)}, bound);
  const std::string salt = pc::Config::get_password_storage_and_salt().second;
  ASSERT_TRUE(set_salt_task("another", true).ok());
  EXPECT_EQ(pc::Config::get_password_storage_and_salt().second, salt);
  auto g = stored();
  EXPECT_TRUE(g->records.empty());
  // The salt was refused, so the settings and their scope are what they were; the set is empty but
  // usable again at once.
  EXPECT_EQ(g->scope, bound);

  // An equal salt: no grant work.
  seed({grant(1, 0)}, bound);
  observe();
  // An equal salt returns before locked_change, so the seeded grant is not revoked.
  ASSERT_TRUE(set_salt_task(salt, false).ok());
  EXPECT_TRUE(snapshots_.empty());
}

TEST_F(Reconcile, ConfigPush) {
  Bytes32 s = scope();
  seed({grant(1, 0)}, s);
  const std::string old_v2 = pc::read_trusted_device_fields()->grants;

  // Grant field of the wrong type: both records stored, the fields refused.
  auto pushed = pc::Config2::from_toml("trusted_devices_v2 = 7\nnat_type = 2\n[options]\nx = \"1\"\n");
  ASSERT_TRUE(pushed.ok());
  pc::Config cfg = pc::Config::get();
  cfg.salt = "pushedsalt";
  auto r = apply_config_push(cfg, *pushed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid trusted-device grants field");
  EXPECT_EQ(pc::Config::get().salt, "pushedsalt");
  EXPECT_EQ(pc::read_config2_file()->nat_type, 2);
  EXPECT_EQ(pc::read_config2_file()->options.at("x"), "1");
  // The pushed record carried 7 in this field, yet the file keeps the old text: storing the record
  // does not by itself replace the grant fields.
  EXPECT_EQ(pc::read_trusted_device_fields()->grants, old_v2);

  // In sync: the pushed fields are stored as they are.
  pc::Config2 next = *pushed;
  next.trusted_devices_v2 = pc::TomlValue::text("00pushed");
  next.trusted_devices = "legacy";
  // "00pushed" is no valid sealed set, but a push does not decode the text; that happens when the
  // grants are loaded.
  ASSERT_TRUE(apply_config_push(cfg, next).ok());
  EXPECT_EQ(pc::read_trusted_device_fields()->grants, "00pushed");
  EXPECT_EQ(pc::read_trusted_device_fields()->legacy, "legacy");

  // The identity file unreadable after the push: the fields stay.
  std::filesystem::remove(file1());
  // A directory in place of the file makes reading it fail. `cfg` equals the record already held,
  // so it is not written again and the push gets as far as the settings check.
  std::filesystem::create_directories(file1());
  next.trusted_devices_v2 = pc::TomlValue::text("00other");
  next.nat_type = 3;
  r = apply_config_push(cfg, next);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Open trusted-device authentication settings");
  // The second record was stored before the settings check failed, so nat_type is new while the
  // grant fields are still the earlier ones.
  EXPECT_EQ(pc::read_config2_file()->nat_type, 3);
  EXPECT_EQ(pc::read_trusted_device_fields()->grants, "00pushed");

  // A poisoned lock stores nothing.
  storage::set_storage_poisoned(true);
  next.nat_type = 4;
  EXPECT_EQ(apply_config_push(cfg, next).error().message(), "Trusted-device storage lock is poisoned");
  // The lock is taken before either record is stored, so the value 4 never reaches the file.
  EXPECT_EQ(pc::read_config2_file()->nat_type, 3);
}

// A push of the records the service already holds writes neither file again.
TEST_F(Reconcile, RepeatedPushWritesNeitherFile) {
  pc::Config cfg = pc::Config::get();
  cfg.salt = "pushedsalt";
  pc::Config2 c2 = pc::Config2::get();
  c2.options["x"] = "1";
  // Brings memory and files to the pushed state, so that the second push has nothing left to
  // change.
  ASSERT_TRUE(apply_config_push(cfg, c2).ok());
  auto identity = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Replacing the file by a rename would change the inode, and writing it in place would change
    // the time. The time is joined into nanoseconds: 2 s and 5 ns give 2000000005.
    return std::make_pair(st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000LL);
  };
  const auto before1 = identity(file1());
  const auto before2 = identity(file2());
  ASSERT_TRUE(apply_config_push(cfg, c2).ok());
  EXPECT_EQ(identity(file1()), before1);
  EXPECT_EQ(identity(file2()), before2);
  EXPECT_EQ(pc::read_config2_file()->options.at("x"), "1");
}

}  // namespace
