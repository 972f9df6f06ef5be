/*
 * Table tests for completing and shifting ports, in which input that cannot be handled must come
 * back unchanged.
 */
#include "libs/pvk_common/socket_client.h"

#include <gtest/gtest.h>

namespace pvk_common::socket_client {
namespace {

// "::1" and "fe80::1%en0" come back without brackets or port: they fall outside the IPv6 pattern,
// and their colons then make them count as already complete.
TEST(SocketClient, EnsurePort) {
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"host", "host:21116"},
      {"1.2.3.4:5", "1.2.3.4:5"},
      {"2001:db8::1", "[2001:db8::1]:21116"},
      {"[2001:db8::1]:5", "[2001:db8::1]:5"},
      {"::1", "::1"},
      {"fe80::1%en0", "fe80::1%en0"},
      {"", ":21116"},
  };
  for (const auto& c : cases) EXPECT_EQ(ensure_port(c.host, 21116), c.want) << c.host;
}

// "host:+21116" loses its plus sign because the port is parsed and printed again. "host:70000"
// with -10000 would land on a usable 60000, but stays because the starting port is checked first.
TEST(SocketClient, IncreasePort) {
  struct Case {
    const char* host;
    int32_t offset;
    const char* want;
  } cases[] = {
      {"host:21116", -1, "host:21115"},
      {"[2001:db8::1]:21116", -2, "[2001:db8::1]:21114"},
      {"host:+21116", -1, "host:21115"},
      {"host", -1, "host"},
      {"host:0", -1, "host:0"},
      {"host:abc", -1, "host:abc"},
      {"a:b:c", -1, "a:b:c"},
      {"2001:db8::1", -1, "2001:db8::1"},
      {"host:-5", 10, "host:-5"},
      // No usable port is made: the shifted port stays in 1..65535, and no
      // arithmetic overflows.
      {"host:1", -2, "host:1"},
      {"host:65535", 1, "host:65535"},
      {"host:70000", -10000, "host:70000"},
      {"host:2147483647", 1, "host:2147483647"},
      {"host:2147483648", -1, "host:2147483648"},
      {"host:21116", INT32_MIN, "host:21116"},
  };
  for (const auto& c : cases) EXPECT_EQ(increase_port(c.host, c.offset), c.want) << c.host << " " << c.offset;
}

}  // namespace
}  // namespace pvk_common::socket_client
