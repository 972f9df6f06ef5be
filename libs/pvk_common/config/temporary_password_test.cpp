/*
 * Checks password generation against option values, the life of the process-wide slot, its use
 * from several threads, and the three-option rule of hide_cm. Each test puts its options in the
 * override layer, and TearDown hands that layer an empty map. The slot is a static and outlives
 * each fixture, so the tests can't assume a fresh one.
 */
#include "libs/pvk_common/config/temporary_password.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "libs/pvk_common/config/options.h"
#include "tests/support/support.h"

namespace pvk_common::password_security {
namespace {

// Options are given through the override layer, the first the lookup consults.
class TemporaryPassword : public ::testing::Test {
 protected:
  void TearDown() override { config::override_settings().replace({}); }
  static void set_options(config::StringMap m) { config::override_settings().replace(std::move(m)); }

  // Must stay before env_, whose initializer reads home_.path(); destruction runs in reverse, so
  // env_ goes before the directory object.
  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
};

bool only_from(const std::string& s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string::npos;
}

TEST_F(TemporaryPassword, LengthAndAlphabetFromOptions) {
  const std::string_view kDigits = "0123456789";
  const std::string_view kLetters = "23456789abcdefghijkmnpqrstuvwxyz";
  struct Case {
    const char* length;   // nullptr: option absent
    const char* numeric;  // nullptr: option absent
    size_t want_length;
    bool digits;
  };
  // Matching is exact: "12" and " 8" fall back to 6 characters, and a lowercase "y" keeps the
  // letters alphabet.
  const Case cases[] = {
      {nullptr, nullptr, 6, false}, {"8", "Y", 8, true},    {"10", nullptr, 10, false}, {"12", nullptr, 6, false},
      {" 8", nullptr, 6, false},    {"", "Y", 6, true},     {"6", "y", 6, false},       {"8", "N", 8, false},
  };
  for (const Case& c : cases) {
    config::StringMap m;
    if (c.length) m["temporary-password-length"] = c.length;
    if (c.numeric) m["allow-numeric-one-time-password"] = c.numeric;
    set_options(m);
    std::string all;
    for (int i = 0; i < 50; ++i) {
      std::string p = generate_temporary_password();
      EXPECT_EQ(p.size(), c.want_length) << (c.length ? c.length : "-");
      all += p;
    }
    EXPECT_TRUE(only_from(all, c.digits ? kDigits : kLetters)) << all;
    // Letters appear once the full alphabet is in use (300+ draws of 32 symbols).
    if (!c.digits) {
      // Eight of the 32 symbols are digits, so 300 characters would all be digits by chance with
      // probability (1/4)^300.
      EXPECT_FALSE(only_from(all, kDigits)) << all;
    }
  }
}

TEST_F(TemporaryPassword, SlotIsCreatedOnFirstUseAndReplacedOnUpdate) {
  set_options({{"temporary-password-length", "10"}});
  const std::string first = temporary_password();
  // An earlier test in the same process may have created the slot under another length, so only
  // non-emptiness is checked here; the length is checked after the update.
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(temporary_password(), first);
  update_temporary_password();
  const std::string second = temporary_password();
  EXPECT_EQ(second.size(), 10u);
  EXPECT_NE(second, first);
  EXPECT_EQ(temporary_password(), second);
}

TEST_F(TemporaryPassword, ConcurrencyReadersAndUpdaters) {
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Threads 1 and 3 update while 0 and 2 read, and the flag is atomic because both readers
        // may set it.
        if (t % 2) {
          update_temporary_password();
        } else if (temporary_password().empty()) {
          bad = true;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
}

TEST_F(TemporaryPassword, HideCmNeedsAllThreeExactly) {
  const config::StringMap all = {{"approve-mode", "password"},
                                 {"verification-method", "use-permanent-password"},
                                 {"allow-hide-cm", "Y"}};
  set_options(all);
  EXPECT_TRUE(hide_cm());
  const std::pair<const char*, const char*> changes[] = {
      {"approve-mode", "click"},
      {"approve-mode", "Password"},
      {"verification-method", "use-temporary-password"},
      {"verification-method", "use-both-passwords"},
      {"verification-method", ""},
      {"allow-hide-cm", "y"},
      {"allow-hide-cm", "N"},
  };
  // Each case changes one key of an accepted set, so a false result comes from that key alone.
  for (const auto& [key, value] : changes) {
    config::StringMap m = all;
    m[key] = value;
    set_options(m);
    EXPECT_FALSE(hide_cm()) << key << "=" << value;
  }
  config::StringMap missing = all;
  missing.erase("allow-hide-cm");
  set_options(missing);
  EXPECT_FALSE(hide_cm());
}

}  // namespace
}  // namespace pvk_common::password_security
