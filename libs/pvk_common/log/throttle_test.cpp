#include "libs/pvk_common/log/throttle.h"

#include <gtest/gtest.h>

#include <vector>

namespace pvk_common::log {
namespace {

using namespace std::chrono_literals;

MonotonicClock::time_point g_fake{};
MonotonicClock::time_point fake_now() { return g_fake; }

TEST(LogThrottle, DecisionTable) {
  struct Step {
    MonotonicClock::duration at;  // since the start
    bool emit;
    uint64_t occurrences;
  };
  const std::vector<Step> steps = {
      {0s, true, 1},             // the first occurrence is emitted at once
      {1s, false, 0},            //
      {4s, false, 0},            //
      {5s, true, 3},             // exactly one interval later: emitted, standing for three
      {9999ms, false, 0},        //
      {10s, true, 2},            //
      {100s, true, 1},           // alone after a long quiet period: no suffix
      {50s, false, 0},           // a clock reading earlier counts as no time elapsed
      {105s, true, 2},           //
  };
  const auto base = MonotonicClock::time_point(1000h);
  g_fake = base;
  LogThrottle throttle(5s, &fake_now);
  for (size_t i = 0; i < steps.size(); ++i) {
    g_fake = base + steps[i].at;
    auto d = throttle.should_log();
    EXPECT_EQ(d.emit, steps[i].emit) << "step " << i;
    if (d.emit) {
      EXPECT_EQ(d.occurrences, steps[i].occurrences) << "step " << i;
    }
  }
}

TEST(LogThrottle, SuffixOnlyForRepeats) {
  EXPECT_EQ(with_occurrences("m", 1), "m");
  EXPECT_EQ(with_occurrences("m", 2), "m (x2)");
  EXPECT_EQ(with_occurrences("m", 18446744073709551615ull), "m (x18446744073709551615)");
}

void hit_site_a(int i) { QX_WARN_THROTTLED(30, "pvk_common::config", "same text {}", i); }
void hit_site_b(int i) { QX_WARN_THROTTLED(30, "pvk_common::config", "same text {}", i); }
void hit_site_c() { QX_ERROR_THROTTLED(30, "pvk_common::config", "once in a while"); }

TEST(LogThrottle, MacroLogsPerCallSiteWithCount) {
  sys::ScopedSource<ThrottleEnv> clock(throttle_env(), [](ThrottleEnv& e) { e.now = &fake_now; });
  g_fake = MonotonicClock::time_point(5000h);
  Capture capture;
  // Three hits within the interval and one after: two lines, the second for three.
  hit_site_a(1);
  hit_site_a(2);
  hit_site_a(3);
  // A second site with the same text is throttled on its own.
  hit_site_b(7);
  g_fake += 30s;
  hit_site_a(4);
  // Once, then again only after the interval: two lines without suffix.
  hit_site_c();
  g_fake += 31s;
  hit_site_c();

  std::vector<std::string> messages;
  for (const auto& l : capture.lines()) messages.push_back(l.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"same text 1", "same text 7", "same text 4 (x3)",
                                                "once in a while", "once in a while"}));
  EXPECT_EQ(capture.lines()[0].level, Level::Warn);
  EXPECT_EQ(capture.lines()[3].level, Level::Error);
}

}  // namespace
}  // namespace pvk_common::log
