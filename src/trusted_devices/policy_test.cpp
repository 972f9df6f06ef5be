/*
 * Checks the option readings mostly through tables of value and expected answer, and the layering
 * of option maps through small settings of its own. The tests that expect warnings install a
 * hand-moved clock, so the 30-second throttle can be crossed without waiting. Both the clock value
 * and the settings layers are shared by the whole process, so each test moves or empties them with
 * the others in mind.
 */
#include "src/trusted_devices/policy.h"

#include <gtest/gtest.h>

#include <atomic>

#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/log/throttle.h"

namespace {

using namespace libquendrix::trusted_devices;
using pvk_common::log::Capture;
using pvk_common::log::Level;
using Clock = pvk_common::log::MonotonicClock;

// A throttle clock that tests move by hand; it starts far ahead of any earlier
// test's readings so their throttle state does not leak in.
std::atomic<int64_t> g_fake_seconds{0};
Clock::time_point fake_now() { return Clock::time_point(std::chrono::seconds(g_fake_seconds.load())); }

TEST(TrustPolicy, ExpirationPeriodTable) {
  g_fake_seconds += 100000;
  // Must be in place before the first reading, or real time would decide which warnings are held
  // back.
  sys::ScopedSource<pvk_common::log::ThrottleEnv> clock(pvk_common::log::throttle_env(),
                                                        [](pvk_common::log::ThrottleEnv& e) { e.now = &fake_now; });
  struct Case {
    std::optional<std::string> value;
    uint32_t days;
    bool warns;
  };
  // "07" and "-0" equal allowed numbers but are not the allowed text, so they warn; "14" and "365"
  // are plain numbers outside the set.
  const Case cases[] = {
      {std::nullopt, 90, false}, {"", 90, false},  {"0", 0, false},    {"1", 1, false},     {"7", 7, false},
      {"30", 30, false},         {"90", 90, false}, {"07", 90, true},   {"14", 90, true},    {"365", 90, true},
      {" 7", 90, true},          {"7 ", 90, true},  {"7 days", 90, true}, {"-0", 90, true},
  };
  for (const auto& c : cases) {
    g_fake_seconds += 31;  // past the interval: every invalid reading is logged
    // A new capture each round, so the count below belongs to this value alone.
    Capture cap;
    OptionMap m;
    if (c.value) m[kOptionExpiration] = *c.value;
    EXPECT_EQ(policy::expiration_days(m), c.days) << c.value.value_or("<absent>");
    auto lines = cap.find("Invalid trusted-device expiration period; using the default of 90 days", Level::Warn);
    EXPECT_EQ(lines.size(), c.warns ? 1u : 0u) << c.value.value_or("<absent>");
  }
}

TEST(TrustPolicy, ExpirationWarningIsThrottled) {
  g_fake_seconds += 100000;
  sys::ScopedSource<pvk_common::log::ThrottleEnv> clock(pvk_common::log::throttle_env(),
                                                        [](pvk_common::log::ThrottleEnv& e) { e.now = &fake_now; });
  Capture cap;
  const OptionMap bad{{kOptionExpiration, "14"}};
  // The first call logs and the other four are held back.
  for (int i = 0; i < 5; ++i) policy::expiration_days(bad);
  // Still inside the 30 seconds, so the next call is the fifth one held back.
  g_fake_seconds += 29;
  policy::expiration_days(bad);
  EXPECT_EQ(cap.find("expiration period").size(), 1u);
  // 29 + 2 = 31 seconds since the logged warning, so the next call logs again.
  g_fake_seconds += 2;
  policy::expiration_days(bad);
  auto lines = cap.find("expiration period", Level::Warn);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Invalid trusted-device expiration period; using the default of 90 days");
  // The count takes in the five calls held back and the one that logs now: 5 + 1 = 6.
  EXPECT_EQ(lines[1], "Invalid trusted-device expiration period; using the default of 90 days (x6)");
  for (const auto& l : cap.lines()) EXPECT_EQ(l.target, "libquendrix::trusted_devices::policy");
}

TEST(TrustPolicy, TrustSettingsChangeTable) {
  struct Case {
    OptionMap before, after;
    bool changed;
  };
  // Adding an empty "2fa" is a change, while a new expiration period or an unrelated key is not.
  const Case cases[] = {
      {{}, {}, false},
      {{}, {{"2fa", ""}}, true},
      {{{"2fa", "x"}}, {{"2fa", "x"}}, false},
      {{{"2fa", "x"}}, {{"2fa", "y"}}, true},
      {{{"enable-trusted-devices", "Y"}}, {}, true},
      {{{"enable-trusted-devices", "N"}}, {{"enable-trusted-devices", "N"}}, false},
      {{{"trusted-device-expiration-days", "7"}}, {{"trusted-device-expiration-days", "30"}}, false},
      {{{"other", "1"}}, {{"other", "2"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(policy::trust_settings_changed(c.before, c.after), c.changed);
}

TEST(TrustPolicy, Predicates) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  // Only the exact "N" switches off; lower case or a trailing space leaves the feature on.
  const Case cases[] = {{std::nullopt, true}, {"", true}, {"Y", true}, {"n", true}, {"N ", true}, {"N", false}};
  for (const auto& c : cases) {
    OptionMap m;
    if (c.value) m[kOptionEnable] = *c.value;
    EXPECT_EQ(policy::trusted_devices_enabled(m), c.enabled) << c.value.value_or("<absent>");
  }
  EXPECT_FALSE(policy::two_factor_enabled({}));
  EXPECT_FALSE(policy::two_factor_enabled({{"2fa", ""}}));
  EXPECT_TRUE(policy::two_factor_enabled({{"2fa", "secret"}}));
}

TEST(TrustPolicy, EffectiveOptionsLayering) {
  namespace pc = pvk_common::config;
  // Each key meets a different mix of layers: a is in all three, b in the defaults and the given
  // options, c in the defaults only, d in the given and override options.
  pc::default_settings().replace({{"a", "def"}, {"b", "def"}, {"c", "def"}});
  pc::override_settings().replace({{"a", "over"}, {"d", ""}});
  const OptionMap got = config::effective_options({{"a", "given"}, {"b", "given"}, {"d", "given"}});
  // Emptied before the comparison, so no later test sees these values.
  pc::default_settings().replace({});
  pc::override_settings().replace({});
  // d shows that an empty override still replaces a given value.
  EXPECT_EQ(got, (OptionMap{{"a", "over"}, {"b", "given"}, {"c", "def"}, {"d", ""}}));
}

}  // namespace
