// Grant operations on several threads against configuration writes: the storage
// lock is always taken before the configuration locks, so nothing deadlocks, and
// the grants stay bound to the settings.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/config/trusted_fields.h"
#include "src/trusted_devices/auth.h"
#include "src/trusted_devices/management.h"
#include "src/trusted_devices/reconcile.h"
#include "src/trusted_devices/storage.h"
#include "src/trusted_devices/test_env.h"

namespace {

using namespace libquendrix::trusted_devices;
namespace pc = pvk_common::config;
namespace mg = libquendrix::trusted_devices::management;

class TrustedDevices : public td_test::TrustedEnv {};

TEST_F(TrustedDevices, GrantsUnderConfigWritesConcurrency) {
  ASSERT_TRUE(pc::Config::set_options({{"2fa", "K"}, {kOptionExpiration, "30"}}).ok());
  const std::string salt = pc::Config::get_salt();  // made and stored before the scope is taken
  const int64_t start = now_millis();
  Grants seeded;
  seeded.scope = current_auth_settings()->scope;
  seeded.generation.fill(3);
  std::vector<RecordId> ids;
  for (uint8_t i = 0; i < 20; ++i) {
    Record r;
    r.verifier.fill(i);
    r.info = {start - 1000 + i, start + 90 * kDayMs, "dev" + std::to_string(i), "n", "p"};
    seeded.records.push_back(r);
    ids.push_back(r.record_id());
  }
  ASSERT_TRUE(storage::store_grants(seeded).ok());

  constexpr int kRounds = 25;
  std::atomic<int> unexpected{0};
  auto tolerate = [&](const pvk_common::Error& e) {
    // Memory and files may be caught between two writes of other threads.
    if (e.message() != kAuthOutOfSync) {
      ADD_FAILURE() << e.message();
      ++unexpected;
    }
  };
  std::vector<std::thread> threads;
  // Management requests.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto l = run_management_request(mg::List{});
      if (!l.ok()) tolerate(l.error());
      auto r = run_management_request(mg::Renew{{ids[static_cast<size_t>(i) % ids.size()]}});
      if (!r.ok()) tolerate(r.error());
      RecordId unknown{};
      unknown.fill(0xFF);
      auto rm = run_management_request(mg::Remove{{unknown}});
      if (!rm.ok()) tolerate(rm.error());
    }
  });
  // Expiry-period changes: grant work under the lock (re-dating).
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto st = policy::apply_options_change({{"2fa", "K"}, {kOptionExpiration, i % 2 ? "7" : "30"}}, false);
      if (!st.ok()) tolerate(st.error());
    }
  });
  // Configuration writes that need no grant work, outside the storage lock.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      (void)pc::Config::set_option("theme", std::to_string(i));
      pc::Config2 c2 = pc::Config2::get();
      c2.nat_type = i;
      (void)pc::Config2::set(c2);
      auto st = set_salt_task(salt, false);
      if (!st.ok()) tolerate(st.error());
    }
  });
  // Pushes of the current records with the file's grant fields.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto pulled = pc::load_config2_for_sync();
      ASSERT_TRUE(pulled.ok());
      auto st = apply_config_push(pc::Config::get(), *pulled);
      if (!st.ok()) tolerate(st.error());
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);

  // Consistent: bound to the current settings and every record still there.
  // Each expiry is either the seeded one or one that a re-dating or a renewal
  // issued at an instant between start and now with a period of 7 or 30 days
  // (every option map written names the period, so the default of 90 never
  // applies). The seeded expiry may outlast the period: a push stores the grant
  // fields it carries as they are whenever the settings agree, and grants are
  // re-dated only when the period changes. A set pulled before a re-dating and
  // pushed after it therefore brings the seeded expiry back, and it stays when
  // no later period change follows (PushOfSetPulledBeforeRedatingBringsItBack).
  ASSERT_TRUE(pc::Config::set_options({{"2fa", "K"}, {kOptionExpiration, "30"}}).ok());
  auto settings = current_auth_settings();
  ASSERT_TRUE(settings.ok()) << settings.error().message();
  auto guard = storage::lock_storage();
  ASSERT_TRUE(guard.ok());
  auto g = storage::load_grants_for_scope(settings->scope);
  ASSERT_TRUE(g.ok()) << g.error().message();
  const int64_t end = now_millis();
  EXPECT_EQ(g->generation, seeded.generation);
  ASSERT_EQ(g->records.size(), seeded.records.size());
  for (const auto& r : g->records) {
    ASSERT_TRUE(r.info.expires_at);
    const int64_t expires = *r.info.expires_at;
    if (expires == start + 90 * kDayMs) continue;
    EXPECT_GE(expires, start + 7 * kDayMs) << r.info.id;
    EXPECT_LE(expires, end + 30 * kDayMs) << r.info.id;
  }
}

// The interleaving above, one step at a time: a push of the records pulled
// before an expiry-period change undoes the re-dating that change made, and
// brings back the period it pulled with them.
TEST_F(TrustedDevices, PushOfSetPulledBeforeRedatingBringsItBack) {
  ASSERT_TRUE(pc::Config::set_options({{"2fa", "K"}, {kOptionExpiration, "30"}}).ok());
  const int64_t start = now_millis();
  Grants seeded;
  seeded.scope = current_auth_settings()->scope;
  seeded.generation.fill(3);
  Record r;
  r.verifier.fill(1);
  r.info = {start - 1000, start + 90 * kDayMs, "dev", "n", "p"};
  seeded.records.push_back(r);
  ASSERT_TRUE(storage::store_grants(seeded).ok());

  auto pulled = pc::load_config2_for_sync();
  ASSERT_TRUE(pulled.ok());
  ASSERT_TRUE(policy::apply_options_change({{"2fa", "K"}, {kOptionExpiration, "7"}}, false).ok());
  auto stored = [] {
    auto guard = storage::lock_storage();
    EXPECT_TRUE(guard.ok());
    auto g = storage::load_grants();
    if (!g.ok()) {
      ADD_FAILURE() << g.error().message();
      return std::optional<int64_t>();
    }
    EXPECT_EQ(g->records.size(), 1u);
    return g->records.empty() ? std::optional<int64_t>() : g->records[0].info.expires_at;
  };
  auto redated = stored();
  ASSERT_TRUE(redated);
  EXPECT_LE(*redated, now_millis() + 7 * kDayMs);

  ASSERT_TRUE(apply_config_push(pc::Config::get(), *pulled).ok());
  EXPECT_EQ(stored(), start + 90 * kDayMs);
  EXPECT_EQ(pc::Config::get_option(kOptionExpiration), "30");
  auto settings = current_auth_settings();
  ASSERT_TRUE(settings.ok()) << settings.error().message();
  EXPECT_EQ(settings->expiration_days, 30u);
}

}  // namespace
