/*
 * Checks that two calls of s() return the same value.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "src/s/s.h"

TEST(T, Runs) { EXPECT_EQ(s(), s()); }
