/*
 * Checks the derived API server address and the public domain test with tables of inputs and
 * expected results. The first test also swaps the process-wide built-in settings, so it has to
 * empty them again at the end.
 */
#include "src/pvks_http/api_server.h"

#include <gtest/gtest.h>

#include "libs/pvk_common/config/options.h"
#include "tests/support/support.h"

namespace libquendrix::pvks_http {
namespace {

namespace config = pvk_common::config;

// The order of the rows follows the sources: explicit address, rendezvous server, default. Port 1
// cannot go down by two and 70000 is above 65535, so both give way to the API port.
// "register-device" switches the address off only as a capital "N"; "n" has no effect.
TEST(ApiServer, FromTheOptions) {
  struct Case {
    std::map<std::string, std::string> builtin;
    const char* api_server;
    const char* custom_rendezvous;
    const char* want;
  } cases[] = {
      {{}, "https://api.example.com", "", "https://api.example.com"},
      {{}, "https://api.example.com:21114/", "", "https://api.example.com"},
      {{{"allow-https-21114", "Y"}}, "https://api.example.com:21114/", "", "https://api.example.com:21114"},
      {{}, "http://api.example.com:21114/", "", "http://api.example.com:21114"},
      {{}, "", "rs.example.com:21116", "http://rs.example.com:21114"},
      {{}, "", "rs.example.com", "http://rs.example.com:21114"},
      {{}, "", "2001:db8::1", "http://[2001:db8::1]:21114"},
      {{}, "", "[2001:db8::1]:21116", "http://[2001:db8::1]:21114"},
      // A port the shift cannot use: the host with the API port, never two ports.
      {{}, "", "rs.example.com:1", "http://rs.example.com:21114"},
      {{}, "", "rs.example.com:70000", "http://rs.example.com:21114"},
      {{}, "", "", "http://rs.quendrix.net:21114"},
      {{{"register-device", "N"}}, "https://api.example.com", "rs.example.com", ""},
      {{{"register-device", "n"}}, "https://api.example.com", "", "https://api.example.com"},
  };
  for (const auto& c : cases) {
    // Replaces the whole map, so a setting from one row cannot reach the next.
    config::builtin_settings().replace(config::StringMap(c.builtin.begin(), c.builtin.end()));
    EXPECT_EQ(get_api_server(c.api_server, c.custom_rendezvous), c.want) << c.api_server << c.custom_rendezvous;
  }
  config::builtin_settings().replace({});
}

// The false rows cover a name that merely ends in the same letters, the domain placed in front of
// a foreign one, empty text and an IPv6 address.
TEST(ApiServer, PublicDomain) {
  struct Case {
    const char* text;
    bool is_public;
  } cases[] = {
      {"quendrix.net", true},
      {"https://quendrix.net/x", true},
      {"https://www.quendrix.net", true},
      {"https://QUENDRIX.NET./x", true},
      {"api.quendrix.net:21114", true},
      {"https://notquendrix.net", false},
      {"https://quendrix.net.evil.example/", false},
      {"", false},
      {"http://[2001:db8::1]:21114", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public_server_url(c.text), c.is_public) << c.text;
}

}  // namespace
}  // namespace libquendrix::pvks_http
