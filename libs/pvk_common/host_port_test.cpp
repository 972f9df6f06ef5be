/*
 * Runs the IPv4 and IPv6 matchers and a reference regular expression for each over one list of
 * inputs and requires the same verdict. The list holds no expected results, so a failure says that
 * matcher and pattern differ, not which of them is wrong.
 */
#include "libs/pvk_common/host_port.h"

#include <gtest/gtest.h>

#include <regex>

namespace pvk_common::host_port {
namespace {

// The patterns as the address rules write them, run by the standard library's
// ECMAScript regex engine: an independent check of the hand-written matchers.
const std::regex& ipv6_reference() {
  // Built on the first call and kept, so the pattern is compiled once and not for each input.
  static const std::regex re(
      R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
  return re;
}
const std::regex& ipv4_reference() {
  static const std::regex re(
      R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)");
  return re;
}

TEST(HostPort, PatternsAgreeWithTheRegularExpressions) {
  // Both matchers see the whole list, so the IPv4 forms also serve as refusals for the IPv6
  // matcher and the other way round.
  const char* inputs[] = {
      "2001:db8::1", "::1", "1::", "fe80::1%en0", "[2001:db8::1]:5", "[2001:db8::1]", "[2001:db8::1]:",
      "[::1]:5", "1:2", "1", "12345::1", "1:::2", "a:b:c", "host:21116", "[1:2]:80x", "[1:2]:+80", "ABCD:ef01",
      "", ":", "[]:1", "[1:2]:0", "1:2:3:4:5:6:7:8", "1::2::3", "[1::2]:1::", "g::1", "1: 2",
      // IPv4 forms
      "1.2.3.4", "1.2.3.4:21116", "255.255.255.255", "256.1.1.1", "1.2.3", "1.2.3.4.5", "01.002.099.199",
      "1.2.3.4:", "1.2.3.4:+1", "1.2.3.4:99999999999", "0.0.0.0:0", "1.2.3.4 ", "300.2.3.4", "249.2.3.4",
      "1..3.4", "1.2.3.0004", "a.b.c.d",
  };
  for (const char* in : inputs) {
    EXPECT_EQ(matches_ipv6_pattern(in), std::regex_match(in, ipv6_reference())) << in;
    EXPECT_EQ(matches_ipv4_pattern(in), std::regex_match(in, ipv4_reference())) << in;
  }
}

}  // namespace
}  // namespace pvk_common::host_port
