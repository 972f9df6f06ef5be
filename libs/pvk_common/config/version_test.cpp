/*
 * Pins version_to_number to worked values, covering empty and non-numeric pieces, odd suffixes,
 * and the difference between a piece that is out of range and a sum that wraps.
 */
#include "libs/pvk_common/config/version.h"

#include <gtest/gtest.h>

TEST(VersionToNumber, WorkedValues) {
  struct Case {
    const char* text;
    int64_t number;
  } cases[] = {
      {"1.2.3", 1002030},  {"1.2.3-1", 1002031},    {"1.2.4", 1002040},   {"1.2.10", 1002100},
      {"1.4", 1040},       {"2", 20},               {"1.2.3-beta", 1002030}, {"1.2.3-4-5", 1002034},
      {"1..3", 1000030},   {"v1.2.3", 2030},        {"", 0},              {"1.2.3-12", 1002042},
      {"1.4.0", 1004000},  {"1.2.3--1", 1002030},   {"1.2.3-+2", 1002032}, {"1.2.", 1002000},
      {"1.-2.3", 1000},  // main part "1.", suffix "2.3" does not parse
  };
  for (const auto& c : cases) EXPECT_EQ(pvk_common::version_to_number(c.text), c.number) << c.text;
}

TEST(VersionToNumber, SuffixOrderingAndWrap) {
  using pvk_common::version_to_number;
  EXPECT_EQ(version_to_number("1.2.3-4-5"), version_to_number("1.2.3-4"));
  // 1002030 + 12 = 1002042 lies above 1002040, because only a single-digit suffix fits below the
  // next last piece.
  EXPECT_GT(version_to_number("1.2.3-12"), version_to_number("1.2.4"));
  // Out-of-range pieces count as zero; large in-range values wrap instead of failing.
  EXPECT_EQ(version_to_number("99999999999999999999"), 0);
  // The value parses as INT64_MAX and counts ten times; modulo 2^64 that is -10.
  EXPECT_EQ(version_to_number("9223372036854775807"), int64_t(uint64_t(INT64_MAX) * 10));
}
