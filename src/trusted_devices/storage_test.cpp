/*
 * Checks the stored form of the grant set, what loading does with each state of the two stored
 * fields, and the rules for migrating an older list. Tests write the settings file directly, call
 * the storage functions, and then compare the file with the returned set. Sealing and opening go
 * through a separate PyNaCl peer, so an error made alike in the program's own encryption and
 * decryption would still show. The time is fixed at kNow, which makes the expiry limits exact to
 * the millisecond.
 */
#include "src/trusted_devices/storage.h"

#include <gtest/gtest.h>

#include "libs/pvk_common/config/trusted_fields.h"
#include "libs/pvk_common/log/log.h"
#include "src/trusted_devices/auth.h"
#include "src/trusted_devices/legacy.h"
#include "src/trusted_devices/test_env.h"

namespace {

using namespace libquendrix::trusted_devices;
namespace pc = pvk_common::config;
using pvk_common::log::Capture;
using pvk_common::log::Level;
using td_test::kNow;

Bytes32 filled(uint8_t v) {
  Bytes32 b;
  b.fill(v);
  return b;
}

// Here the caller also picks the time; the verifier and the id follow from `v`, so records with
// different `v` do not collide.
Record grant(uint8_t v, int64_t time, int64_t expires) {
  Record r;
  r.verifier = filled(v);
  r.info = {time, expires, "id" + std::to_string(v), "name", "mac"};
  return r;
}

// An older-list entry as JSON.
std::string legacy_entry(const std::string& hwid, int64_t time, const std::string& expires, const std::string& id) {
  // `hwid` and `expires` are pasted in as raw JSON, so a caller can pass an array such as [1], or
  // null for an entry without an expiry.
  return "{\"hwid\":" + hwid + ",\"time\":" + std::to_string(time) + ",\"expires_at\":" + expires + ",\"id\":\"" + id +
         "\",\"name\":\"n\",\"platform\":\"p\"}";
}

class GrantStorage : public td_test::ClockedEnv {
 protected:
  static Bytes32 scope() { return current_auth_settings()->scope; }
  // Replaces the whole settings file and leaves out the key of an empty value. The values are not
  // escaped, so a backslash followed by n in a test value is read back by the TOML parser as a
  // line break.
  static void put_fields(const std::string& v2, const std::string& legacy) {
    std::string text;
    if (!v2.empty()) text += "trusted_devices_v2 = \"" + v2 + "\"\n";
    if (!legacy.empty()) text += "trusted_devices = \"" + legacy + "\"\n";
    put(file2(), text);
  }
  static pc::TrustedDeviceFields fields() { return *pc::read_trusted_device_fields(); }
  // The set stored in the file, opened by PyNaCl and read back.
  static Grants stored_set() {
    auto f = fields();
    EXPECT_FALSE(f.grants.empty());
    auto g = Grants::from_json(td_test::py_open(f.grants));
    EXPECT_TRUE(g.ok());
    // A failed EXPECT does not end the test, so an empty set is returned in place of reading a
    // missing value.
    return g.ok() ? *g : Grants{};
  }
};

TEST_F(GrantStorage, StoredFormOpensWithAnIndependentPeer) {
  Grants g;
  g.scope = filled(1);
  g.generation = filled(2);
  g.records = {grant(3, kNow - 5, 0)};
  ASSERT_TRUE(storage::store_grants(g).ok());
  const std::string first = fields().grants;
  EXPECT_EQ(first.substr(0, 2), "00");
  EXPECT_EQ(td_test::py_open(first), g.to_json());
  // The blob is 41 bytes longer than the JSON text.
  EXPECT_EQ(first.size(), 2 + 4 * ((g.to_json().size() + 41 + 2) / 3));
  EXPECT_EQ(*storage::load_grants(), g);
  // A random nonce: storing again gives another text, the same set.
  ASSERT_TRUE(storage::store_grants(g).ok());
  EXPECT_NE(fields().grants, first);
  EXPECT_EQ(fields().legacy, "");
  // A set sealed by the peer loads.
  put_fields(td_test::py_seal(g.to_json()), "");
  EXPECT_EQ(*storage::load_grants(), g);
}

// Every state of the two stored fields, loaded with and without a scope.
TEST_F(GrantStorage, LoadingStateTable) {
  const Bytes32 cur = scope();
  const Bytes32 other = filled(0xEE);
  // Builds a sealed set without going through store_grants, so a case can hold any scope, or none,
  // together with records that have already expired.
  auto sealed_set = [&](std::optional<Bytes32> s, std::vector<Record> records) {
    Grants g;
    g.scope = s;
    g.generation = filled(7);
    g.records = std::move(records);
    return td_test::py_seal(g.to_json());
  };
  // The older list below has one entry with this hwid and one with an empty hwid. The second is
  // skipped in migration, so the list adds one record wherever it is migrated.
  const std::string hw = "[1,2,3]";
  const std::string legacy_list =
      td_test::py_seal("[" + legacy_entry(hw, kNow - 10 * kDayMs, "null", "old") + "," +
                       legacy_entry("[]", kNow - kDayMs, "0", "nohw") + "]");
  const Record kept = grant(9, kNow - 100, kNow + 5 * kDayMs);
  // Expires exactly at kNow, which already counts as expired: load_grants still returns it, while
  // load_grants_for_scope prunes it.
  const Record expired = grant(8, kNow - 100, kNow);

  // What load_grants leaves in the file: the same bytes, both fields empty, or the set alone with
  // the older list gone.
  enum class After { Untouched, Empty, SetOnly };
  struct Case {
    std::string name;
    std::string v2, legacy;
    std::string load_error;       // of load_grants; empty: success
    std::string revoked_because;  // the revocation warning's reason, if any
    size_t records;               // records of the loaded set
    size_t legacy_records;
    After after;
    std::string scoped_error;     // of load_grants_for_scope(cur) from the same state
  };
  // Expected counts follow from the inputs. One kept grant plus one migrated entry gives 2
  // records, 1 of them legacy; with a foreign scope the list is dropped and 1 record remains.
  // "AAAAAA" is 6 characters and so no whole number of Base64 groups, whereas 80 times "A" decodes
  // well and fails only at decryption. An unreadable set is revoked, but an unreadable older list
  // is an error that changes nothing.
  const std::vector<Case> cases = {
      {"nothing stored", "", "", "", "", 0, 0, After::Untouched, ""},
      {"set bound to the scope", sealed_set(cur, {kept, expired}), "", "", "", 2, 0, After::Untouched, ""},
      {"set bound to other settings", sealed_set(other, {kept}), "", "", "", 1, 0, After::Untouched,
       storage::kGrantsOutOfSync},
      {"set without a scope", sealed_set(std::nullopt, {}), "", "", "", 0, 0, After::Untouched,
       storage::kGrantsOutOfSync},
      {"older list only", "", legacy_list, "", "", 1, 1, After::SetOnly, ""},
      {"both, same scope", sealed_set(cur, {kept}), legacy_list, "", "", 2, 1, After::SetOnly, ""},
      {"both, other scope", sealed_set(other, {kept}), legacy_list, "", "", 1, 0, After::SetOnly,
       storage::kGrantsOutOfSync},
      {"exactly 00", "00", "", "", "Could not decrypt trusted-device grants", 0, 0, After::Empty, ""},
      {"no version", sealed_set(cur, {}).substr(2), "", "", "Invalid encrypted trusted-device grants", 0, 0,
       After::Empty, ""},
      {"line break in Base64", sealed_set(cur, {}).insert(10, "\\n"), "", "",
       "Invalid encrypted trusted-device grants", 0, 0, After::Empty, ""},
      {"padding missing", "00AAAA" "AA", "", "", "Invalid encrypted trusted-device grants", 0, 0, After::Empty, ""},
      {"does not decrypt", "00" + std::string(80, 'A'), "", "", "Could not decrypt trusted-device grants", 0, 0,
       After::Empty, ""},
      {"not a grant set", td_test::py_seal("{\"records\":[]}"), legacy_list, "", "Invalid trusted-device grants", 0,
       0, After::Empty, ""},
      {"older list does not decrypt", "", "[]", "Could not decrypt legacy trusted devices", "", 0, 0,
       After::Untouched, "Could not decrypt legacy trusted devices"},
      {"older list unreadable", "", td_test::py_seal("{}"), "Invalid legacy trusted devices", "", 0, 0,
       After::Untouched, "Invalid legacy trusted devices"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool scoped : {false, true}) {
      // Written anew for each pass, because the load without a scope may already have changed the
      // file.
      put_fields(c.v2, c.legacy);
      const std::string before = bytes2();
      // Moves the throttle clock past the 30-second window, so a warning from an earlier case
      // cannot suppress the one expected here.
      throttle_s_ += 31;
      Capture cap;
      auto r = scoped ? storage::load_grants_for_scope(cur) : storage::load_grants();
      // A load error wins in both passes, since load_grants_for_scope calls load_grants first and
      // hands its error on.
      const std::string& want_error = scoped && c.load_error.empty() ? c.scoped_error : c.load_error;
      if (!want_error.empty()) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), want_error);
        // Compared only for load errors. An out-of-sync error can follow a successful load that
        // has already rewritten the file, as in the case with both fields and another scope.
        if (!c.load_error.empty()) {
          EXPECT_EQ(bytes2(), before);
        }
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.error().message();
      auto warn = cap.find("Revoking unreadable trusted-device grants: ", Level::Warn);
      if (c.revoked_because.empty()) {
        EXPECT_TRUE(warn.empty());
      } else {
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_EQ(warn[0], "Revoking unreadable trusted-device grants: " + c.revoked_because);
      }
      if (scoped) {
        // Bound to the scope, pruned (the expired record is gone) and stored.
        EXPECT_EQ(r->scope, cur);
        // The first case with a bound set holds two records and loses the expired one, so 2
        // becomes 1; the other cases have nothing to prune.
        EXPECT_EQ(r->records.size(), c.records - (c.name == "set bound to the scope" ? 1 : 0));
        // Holds for the revoked and the empty states too: there a fresh set bound to `cur` is
        // created and stored.
        EXPECT_EQ(stored_set(), *r);
        EXPECT_TRUE(*pc::has_trusted_device_grants());
        continue;
      }
      EXPECT_EQ(r->records.size(), c.records);
      size_t legacy = 0;
      // Adds up the flags as 0 or 1, which gives the number of migrated records.
      for (const auto& rec : r->records) legacy += rec.legacy;
      EXPECT_EQ(legacy, c.legacy_records);
      switch (c.after) {
        case After::Untouched: EXPECT_EQ(bytes2(), before); break;
        case After::Empty:
          EXPECT_EQ(fields().grants, "");
          EXPECT_EQ(fields().legacy, "");
          // After a revocation the result is a default set, with no scope and no records, not one
          // bound to the current settings.
          EXPECT_EQ(*r, Grants{});
          break;
        case After::SetOnly:
          EXPECT_EQ(fields().legacy, "");
          EXPECT_EQ(stored_set(), *r);
          break;
      }
    }
  }
}

// A value that is not text fails while the fields are read, before any decoding, so it is reported
// as an error and the older list beside it survives.
TEST_F(GrantStorage, FieldOfAnotherTypeIsNotRevoked) {
  put(file2(), "trusted_devices_v2 = 12\ntrusted_devices = \"x\"\n");
  const std::string before = bytes2();
  auto r = storage::load_grants();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid trusted-device grants field");
  EXPECT_EQ(bytes2(), before);
}

TEST_F(GrantStorage, PoisonedLock) {
  storage::set_storage_poisoned(true);
  auto g = storage::lock_storage();
  // Cleared before the assertion, because a failed ASSERT leaves the test at once and the flag
  // would stay set for the tests that follow.
  storage::set_storage_poisoned(false);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message(), "Trusted-device storage lock is poisoned");
  // It was released: the next caller gets it.
  EXPECT_TRUE(storage::lock_storage().ok());
}

TEST_F(GrantStorage, LegacyMigrationRules) {
  const std::string day10 = std::to_string(kNow - 10 * kDayMs);
  // Takes the set by value, so each call starts from its own copy and the migrated result comes
  // back as the return value.
  auto migrate = [&](const std::string& entries, uint32_t days, Grants g = {}) {
    Status st = migrate_legacy_devices(g, td_test::py_seal("[" + entries + "]"), days);
    EXPECT_TRUE(st.ok()) << st.error().message();
    return g;
  };
  // No expiry: default lifetime from its time, then re-dated.
  const std::string no_expiry_10 = legacy_entry("[1]", kNow - 10 * kDayMs, "null", "a");
  const std::string no_expiry_100 = legacy_entry("[2]", kNow - 100 * kDayMs, "null", "b");
  Grants g = migrate(no_expiry_10 + "," + no_expiry_100, 90);
  // The entry from 100 days ago has outlived the default lifetime and is dropped; the one from 10
  // days ago is still within it.
  ASSERT_EQ(g.records.size(), 1u);
  // The 90-day period does not push the date back: the default lifetime counted from the entry's
  // own time ends sooner and is kept. With the 30-day period below, kNow + 30 days is the earlier
  // date and wins.
  EXPECT_EQ(g.records[0].info.expires_at, kNow - 10 * kDayMs + kLegacyDefaultLifetimeMs);
  EXPECT_TRUE(g.records[0].legacy);
  EXPECT_FALSE(g.records[0].origin);
  EXPECT_EQ(g.records[0].info.id, "a");
  EXPECT_EQ(g.records[0].verifier, *legacy_verifier({1}, g.records[0].info));
  EXPECT_EQ(migrate(no_expiry_10, 30).records[0].info.expires_at, kNow + 30 * kDayMs);

  // Never-expiring: re-dated to 7 days, or kept never with 0.
  const std::string never = legacy_entry("[3]", kNow - kDayMs, "0", "c");
  EXPECT_EQ(migrate(never, 7).records[0].info.expires_at, kNow + 7 * kDayMs);
  // With a period of 0 nothing is shortened, so the entry keeps 0, meaning no expiry.
  EXPECT_EQ(migrate(never, 0).records[0].info.expires_at, 0);

  // Future, empty hwid, expired exactly now: skipped.
  EXPECT_TRUE(migrate(legacy_entry("[4]", kNow + 60'000, "0", "d") + "," + legacy_entry("[]", kNow - 1, "0", "e") +
                          "," + legacy_entry("[5]", kNow - 1, std::to_string(kNow), "f"),
                      90)
                  .records.empty());

  // Entries that differ only in time: the first valid one.
  g = migrate(legacy_entry("[6]", kNow - 2 * kDayMs, "0", "g") + "," + legacy_entry("[6]", kNow - kDayMs, "0", "g"),
              90);
  ASSERT_EQ(g.records.size(), 1u);
  // The entry listed first wins, not the newest: the time kept is 2 days ago, although the second
  // entry is from 1 day ago.
  EXPECT_EQ(g.records[0].info.time, kNow - 2 * kDayMs);

  // An entry whose identifier is already in the set leaves that grant alone.
  Grants existing;
  Record r = grant(0, kNow - 5, kNow + kDayMs);
  r.info.id = "h";
  // Built from the same hwid, id, name and platform as the entry migrated below, while the times
  // differ. Comparing the whole record afterwards shows that neither its time nor its expiry was
  // taken from the entry.
  r.verifier = *legacy_verifier({7}, DeviceInfo{0, std::nullopt, "h", "n", "p"});
  existing.records = {r};
  g = migrate(legacy_entry("[7]", kNow - 3, "0", "h"), 90, existing);
  ASSERT_EQ(g.records.size(), 1u);
  EXPECT_EQ(g.records[0], r);

  // An empty list still prunes and re-dates.
  Grants stale;
  // The first grant ended 1 ms ago and is pruned. The second has no expiry and, with a period of 1
  // day, gets kNow + 1 day.
  stale.records = {grant(1, kNow - 5, kNow - 1), grant(2, kNow - 5, 0)};
  g = migrate("", 1, stale);
  ASSERT_EQ(g.records.size(), 1u);
  EXPECT_EQ(g.records[0].info.expires_at, kNow + kDayMs);

  // Plain JSON is not accepted.
  Grants plain;
  EXPECT_EQ(migrate_legacy_devices(plain, "[" + never + "]", 90).error().message(),
            "Could not decrypt legacy trusted devices");
}

}  // namespace
