// The service's libm calls bound on first use (libm_on_first_use.cpp): this
// program links them in place of libm's, as the service does. (Its C++ runtime
// maps libm anyway; that the service does not is service.needs_no_libm_at_start.)
#include <cfenv>
#include <cmath>

#include <gtest/gtest.h>

namespace {

// Not folded by the compiler: the calls must reach the functions.
volatile double operand = 1000.0;

TEST(LibmOnFirstUse, AnswersAsLibmDoes) {
  EXPECT_EQ(std::log10(operand * 100), 5.0);
  EXPECT_TRUE(std::isnan(std::log10(-operand)));
  EXPECT_EQ(std::log10(0.0 * operand), -HUGE_VAL);

  // The rounding mode is the processor's own: set through one function, read
  // through the other, and seen by the arithmetic in between.
  const int was = std::fegetround();
  ASSERT_EQ(was, FE_TONEAREST);
  for (int mode : {FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO, FE_TONEAREST}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    EXPECT_EQ(std::fegetround(), mode);
  }
  ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
  const volatile double third = 1.0 / (operand / 1000.0 * 3.0);
  ASSERT_EQ(std::fesetround(FE_DOWNWARD), 0);
  const volatile double third_down = 1.0 / (operand / 1000.0 * 3.0);
  ASSERT_EQ(std::fesetround(was), 0);
  EXPECT_GT(third, third_down);
}

}  // namespace
