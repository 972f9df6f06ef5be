/*
 * Sends requests through run_management_request and compares both the reply and what ends up in
 * the configuration files. A test usually seeds a grant set bound to scope(), which follows the
 * options in force at that moment, so options are set before seeding. Some tests then overwrite
 * the file by hand to make the settings or the grants unreadable, and the stored set is read back
 * to see what the request left behind.
 */
#include "src/trusted_devices/management.h"

#include <gtest/gtest.h>

#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/config/trusted_fields.h"
#include "libs/pvk_common/log/log.h"
#include "src/trusted_devices/auth.h"
#include "src/trusted_devices/storage.h"
#include "src/trusted_devices/test_env.h"

namespace {

using namespace libquendrix::trusted_devices;
namespace pc = pvk_common::config;
namespace mg = libquendrix::trusted_devices::management;
using pvk_common::log::Capture;
using pvk_common::log::Level;
using td_test::kNow;

// The verifier is 32 copies of v, and the identifier follows from it: two grants with the same v
// are twins whatever their times.
Record grant(uint8_t v, int64_t time, std::optional<int64_t> expires) {
  Record r;
  r.verifier.fill(v);
  r.info = {time, expires, "dev" + std::to_string(v), "name", "mac"};
  return r;
}

// The record identifier as Python's hashlib computes it, as a JSON byte array.
std::string py_id_array(uint8_t v) {
  auto r = qx_test::run_python(
      "import hashlib,sys;print(','.join(str(b) for b in hashlib.sha256(bytes([int(sys.argv[1])]*32)).digest()))",
      {std::to_string(v)});
  EXPECT_EQ(r.status, 0) << r.err;
  // Cuts at the first newline, which Python's print adds after the numbers.
  return "[" + r.out.substr(0, r.out.find('\n')) + "]";
}

class Management : public td_test::ClockedEnv {
 protected:
  Management() {
    EXPECT_TRUE(pc::Config::set_options({{"2fa", "K"}, {kOptionExpiration, "30"}}).ok());
  }
  // Runs even when an assertion ends a test early, so a poisoned lock cannot reach the next test.
  ~Management() override { storage::set_storage_poisoned(false); }

  // Dereferences the settings unchecked: call it only while they can be read.
  static Bytes32 scope() { return current_auth_settings()->scope; }
  static Grants stored() {
    auto g = storage::load_grants();
    EXPECT_TRUE(g.ok());
    return g.ok() ? *g : Grants{};
  }
  static std::string list_text() {
    auto r = run_management_request(mg::List{});
    EXPECT_TRUE(r.ok()) << r.error().message();
    // The placeholder is no valid list text, so a failed request shows up as a mismatch and the
    // missing value is never touched.
    if (!r.ok() || !std::holds_alternative<mg::Listed>(*r)) return "<error>";
    return std::get<mg::Listed>(*r).text;
  }
  // A request that succeeds by mistake yields "<ok>", which matches no expected message.
  static std::string error_of(mg::Action a) {
    auto r = run_management_request(std::move(a));
    return r.ok() ? "<ok>" : r.error().message();
  }
  static bool done(mg::Action a) {
    auto r = run_management_request(std::move(a));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() && std::holds_alternative<mg::Done>(*r);
  }
};

TEST_F(Management, ListIsSortedWithOneEntryPerIdentifier) {
  Record a = grant(1, kNow - 2000, 0);
  // Covers the escaping: the quote and the control byte must be escaped, the slash must stay as it
  // is.
  a.info.id = "q\"\x01/";
  Record b = grant(2, kNow - 3000, kNow + 1000);
  Record a_twin = grant(1, kNow - 1000, 0);  // same identifier, newer: not listed
  // Expires exactly at the current instant, which already counts as expired.
  Record expired = grant(3, kNow - 4000, kNow);
  // Seeded out of time order: b, from kNow - 3000, must be listed ahead of a, from kNow - 2000.
  seed({a, a_twin, expired, b}, scope());
  const std::string expected = "{\"devices\":[{\"expires_at\":" + std::to_string(kNow + 1000) +
                               ",\"id\":\"dev2\",\"name\":\"name\",\"platform\":\"mac\",\"record_id\":" +
                               py_id_array(2) + ",\"time\":" + std::to_string(kNow - 3000) +
                               "},{\"expires_at\":0,\"id\":\"q\\\"\\u0001/\",\"name\":\"name\",\"platform\":\"mac\","
                               "\"record_id\":" + py_id_array(1) + ",\"time\":" + std::to_string(kNow - 2000) + "}]}";
  EXPECT_EQ(list_text(), expected);
  // Pruning removed the expired record and was stored.
  EXPECT_EQ(stored().records.size(), 3u);
}

TEST_F(Management, ListEdgeCases) {
  // Nothing stored: the empty list, without reading the authentication settings.
  put(file2(), "[options]\n2fa = 5\n");
  // A number where 2fa needs a string makes the settings unreadable. This is confirmed first, or
  // the empty list below would not show that they go unread.
  EXPECT_FALSE(current_auth_settings().ok());
  EXPECT_EQ(list_text(), "{\"devices\":[]}");
  std::filesystem::remove(file2());
  ASSERT_TRUE(pc::Config::set_options({{"2fa", "L"}}).ok());

  // Unreadable grants: revoked, then the empty list bound to the current scope.
  put(file2(), "trusted_devices_v2 = \"00AAAA\"\n" + qx_test::read_file(file2()));
  EXPECT_EQ(list_text(), "{\"devices\":[]}");
  // The set stored in place of the unreadable one carries the scope of the settings now in force.
  EXPECT_EQ(stored().scope, scope());

  // A set without a scope is out of sync.
  seed({grant(1, kNow - 5, 0)}, std::nullopt);
  EXPECT_EQ(error_of(mg::List{}), storage::kGrantsOutOfSync);
}

TEST_F(Management, Clear) {
  // Nothing stored: done, nothing written.
  const std::string before = bytes2();
  EXPECT_TRUE(done(mg::Clear{}));
  EXPECT_EQ(bytes2(), before);

  seed({grant(1, kNow - 5, 0)}, scope());
  // The key goes in front of the existing text because in TOML a key written after a table header
  // belongs to that table.
  put(file2(), "trusted_devices = \"x\"\n" + bytes2());
  EXPECT_TRUE(done(mg::Clear{}));
  Grants g = stored();
  EXPECT_TRUE(g.records.empty());
  EXPECT_EQ(g.scope, scope());
  Bytes32 five;
  five.fill(5);
  EXPECT_NE(g.generation, five);
  // Clearing also emptied the older list put into the file above.
  EXPECT_EQ(pc::read_trusted_device_fields()->legacy, "");

  // Unreadable authentication settings: logged with the causes, revoked without a scope.
  seed({grant(1, kNow - 5, 0)}, scope());
  const std::string v2 = pc::read_trusted_device_fields()->grants;
  // The same grants are written back beside a 2fa of the wrong type, so there is a set to revoke
  // but no scope to be had.
  put(file2(), "trusted_devices_v2 = \"" + v2 + "\"\n[options]\n2fa = 5\n");
  Capture cap;
  EXPECT_TRUE(done(mg::Clear{}));
  auto warn = cap.find("Cannot read trusted-device authentication settings; revoking grants without an "
                       "authentication scope: Read trusted-device authentication settings: ",
                       Level::Warn);
  EXPECT_EQ(warn.size(), 1u);
  g = stored();
  EXPECT_TRUE(g.records.empty());
  // No scope could be read, so the new set has none.
  EXPECT_FALSE(g.scope);
}

TEST_F(Management, Remove) {
  Record a = grant(1, kNow - 10, 0);
  Record a_twin = grant(1, kNow - 5, kNow - 1);  // expired, same identifier
  Record b = grant(2, kNow - 8, 0);
  Bytes32 other;
  other.fill(0xEE);
  seed({a, a_twin, b}, other);  // Remove checks no scope
  const std::string before = bytes2();
  // Neither an empty selection nor an unknown identifier is an error, and the unchanged bytes
  // below show that nothing was stored.
  EXPECT_TRUE(done(mg::Remove{}));
  EXPECT_TRUE(done(mg::Remove{{grant(9, 0, 0).record_id()}}));
  EXPECT_EQ(bytes2(), before);
  // Naming the identifier twice works like naming it once: a and its expired twin both go, and b
  // alone remains.
  EXPECT_TRUE(done(mg::Remove{{a.record_id(), a.record_id()}}));
  Grants g = stored();
  ASSERT_EQ(g.records.size(), 1u);
  EXPECT_EQ(g.records[0], b);
  EXPECT_EQ(g.scope, other);
}

TEST_F(Management, RenewChecksInOrder) {
  const Record a = grant(1, kNow - 10, kNow + 5);
  const Record b = grant(2, kNow - 10, kNow + 7);
  auto reset = [&] {
    ASSERT_TRUE(pc::Config::set_options({{"2fa", "K"}, {kOptionExpiration, "30"}}).ok());
    seed({a, b}, scope());
  };
  struct Case {
    std::string name;
    OptionMap options;
    std::vector<RecordId> ids;
    bool poisoned;
    std::string error;
  };
  const RecordId unknown = grant(9, 0, 0).record_id();
  // Several cases break more than one condition, so the message shows which check comes first. "no
  // 2fa and never" would also fail on the period of 0 days, yet it must report the missing
  // two-factor setup.
  const std::vector<Case> cases = {
      {"empty list, poisoned lock", {{"2fa", "K"}}, {}, true, "Select at least one trusted device"},
      {"poisoned lock", {{"2fa", "K"}}, {a.record_id()}, true, "Trusted-device storage lock is poisoned"},
      {"no 2fa and never", {{kOptionExpiration, "0"}}, {a.record_id()}, false,
       "Trusted devices require two-factor authentication to be enabled"},
      {"switched off", {{"2fa", "K"}, {kOptionEnable, "N"}}, {a.record_id()}, false,
       "Trusted devices require two-factor authentication to be enabled"},
      {"never expire, unknown id", {{"2fa", "K"}, {kOptionExpiration, "0"}}, {unknown}, false,
       "Trusted devices are configured to never expire"},
      {"one unknown id", {{"2fa", "K"}}, {a.record_id(), unknown}, false,
       "Trusted device expired or was revoked; refresh the list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the K options and the seeded grants first; the options of the case go on top, after
    // scope() has been taken.
    reset();
    ASSERT_TRUE(pc::Config::set_options(c.options).ok());
    storage::set_storage_poisoned(c.poisoned);
    EXPECT_EQ(error_of(mg::Renew{c.ids}), c.error);
    storage::set_storage_poisoned(false);
  }
  // After the failed renewal the grants kept their expiry.
  ASSERT_TRUE(pc::Config::set_options({{"2fa", "K"}, {kOptionExpiration, "30"}}).ok());
  Grants g = stored();
  ASSERT_EQ(g.records.size(), 2u);
  // The last case named a together with an unknown identifier; its old expiry shows that nothing
  // is renewed unless the whole selection passes.
  EXPECT_EQ(g.records[0].info.expires_at, kNow + 5);
  EXPECT_EQ(g.records[1].info.expires_at, kNow + 7);

  // Settings out of sync end the request.
  put(file2(), "[options]\n2fa = \"other\"\n");
  // The file was changed by hand after the options had been set, and the request must refuse to go
  // on with the two in disagreement.
  EXPECT_EQ(error_of(mg::Renew{{a.record_id()}}), kAuthOutOfSync);
}

TEST_F(Management, RenewSetsEveryRecordOfTheIdentifier) {
  const Record a = grant(1, kNow - 10, kNow + 5);
  // Still active, so it is not pruned, and it shares the identifier of a: both must get the new
  // expiry.
  const Record a_old = grant(1, kNow - 20, kNow + 3);
  const Record b = grant(2, kNow - 10, kNow + 7);
  seed({a, a_old, b}, scope());
  EXPECT_TRUE(done(mg::Renew{{a.record_id()}}));
  Grants g = stored();
  ASSERT_EQ(g.records.size(), 3u);
  // The period is 30 days: 30 * 86,400,000 ms = 2,592,000,000 ms, counted from now and not from
  // the old expiry.
  EXPECT_EQ(g.records[0].info.expires_at, kNow + 2'592'000'000);
  EXPECT_EQ(g.records[1].info.expires_at, kNow + 2'592'000'000);
  EXPECT_EQ(g.records[2].info.expires_at, kNow + 7);
}

}  // namespace
