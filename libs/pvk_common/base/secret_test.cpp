#include "libs/pvk_common/base/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <type_traits>
#include <utility>

namespace pvk_common {
namespace {

static_assert(!std::is_copy_constructible_v<Secret<std::string>>);

bool all_zero(const std::array<uint8_t, 32>& a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

// Moving an array or a short string copies its bytes: the source must be wiped
// or the secret stays behind in it.
TEST(Secret, MovingLeavesNoCopyInTheSource) {
  std::array<uint8_t, 32> raw;
  raw.fill(0xA5);
  Secret<std::array<uint8_t, 32>> first(std::move(raw));
  EXPECT_TRUE(all_zero(raw));
  EXPECT_EQ((*first)[31], 0xA5);

  Secret<std::array<uint8_t, 32>> second(std::move(first));
  EXPECT_TRUE(all_zero(*first));
  EXPECT_EQ((*second)[0], 0xA5);

  Secret<std::array<uint8_t, 32>> third;
  third = std::move(second);
  EXPECT_TRUE(all_zero(*second));
  EXPECT_EQ((*third)[0], 0xA5);

  std::string pin = "1234";  // held inside the string object itself
  const char* inline_bytes = pin.data();
  Secret<std::string> s(std::move(pin));
  EXPECT_EQ(*s, "1234");
  if (inline_bytes == pin.data()) {
    EXPECT_EQ(std::string(inline_bytes, 4), std::string(4, '\0'));
  }
  Secret<std::string> moved(std::move(s));
  EXPECT_TRUE(s->empty());
  EXPECT_EQ(*moved, "1234");
}

}  // namespace
}  // namespace pvk_common
