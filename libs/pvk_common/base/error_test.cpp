/*
 * Checks what wrapping an error preserves, how both format forms show it, and that a result holds
 * exactly one alternative.
 */
#include "libs/pvk_common/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

using pvk_common::Error;
using pvk_common::IoKind;
using pvk_common::Result;

TEST(Error, ContextKeepsKindAndShowsChainOnlyInAlternateForm) {
  Error inner = Error::from_errno(ECONNREFUSED, "connect");
  Error outer = inner.context("Failed to start ipc_service");
  EXPECT_EQ(fmt::format("{}", outer), "Failed to start ipc_service");
  // Searching from position 0 makes this a prefix test, leaving out the system's own wording,
  // which can differ between platforms.
  EXPECT_EQ(fmt::format("{:#}", outer).rfind("Failed to start ipc_service: connect: ", 0), 0u);
  EXPECT_EQ(outer.kind(), IoKind::ConnectionRefused);
  EXPECT_EQ(outer.os_error(), ECONNREFUSED);
  ASSERT_NE(outer.cause(), nullptr);
  // One wrap adds one link, so the inner error has no cause.
  EXPECT_EQ(outer.cause()->cause(), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 5;
  Result<int> bad = Error("Overflow", IoKind::InvalidData);
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Overflow");
  EXPECT_EQ(bad.value_or(7), 7);
  pvk_common::Status st = Error("x");
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(pvk_common::ok().ok());
}

TEST(ResultDeathTest, WrongAlternativeAborts) {
  Result<int> bad = Error("nope");
  // The empty pattern accepts any output, as the abort prints no message of its own.
  EXPECT_DEATH((void)bad.value(), "");
}
