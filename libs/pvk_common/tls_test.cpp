/*
 * Pins down how the TLS cache forms its host keys, which URLs bypass its two maps, and how the
 * fallback option gates one of them. The key test is a plain table, while the option tests share a
 * fixture, because the maps are process-wide and outlive a test. Those tests record through
 * upsert_tls_cache and read back through the two getters.
 */
#include "libs/pvk_common/tls.h"

#include <gtest/gtest.h>

#include "libs/pvk_common/config/config.h"
#include "tests/support/support.h"

namespace pvk_common::tls {
namespace {

using config::Config;

TEST(TlsCache, HostKeyIsTheAuthorityAsWritten) {
  struct Case {
    const char* url;
    const char* key;
  } cases[] = {
      {"wss://198.51.100.7:8443/a?b", "198.51.100.7:8443"},
      {"wss://user:pw@198.51.100.7:8443/a?b", "198.51.100.7:8443"},
      {"WSS://Host.Example:443/x", "Host.Example:443"},  // no case folding, the port as written
      {"https://host.example", "host.example"},
      {"host.example:21118/path", "host.example:21118"},  // no "://"
      {"https://[::1]:443/", "[::1]:443"},
      // An '@' after the authority never selects the key.
      {"https://a.example/x@b.example", "a.example"},
      {"https://a.example?x@b.example", "a.example"},
      {"https://a.example#x@b.example", "a.example"},
      {"https://u@a.example/p@b.example", "a.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_key_of_url(c.url), c.key) << c.url;
}

class TlsCacheOption : public ::testing::Test {
 protected:
  // Declared before env_, whose initialiser reads this directory's path.
  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
  void SetUp() override { reset_tls_caches(); }
  // Leaves the gate closed and both maps empty; otherwise entries recorded here would show up in
  // the next test.
  void TearDown() override {
    ASSERT_TRUE(Config::set_option("allow-insecure-tls-fallback", "").ok());
    reset_tls_caches();
  }
  // A failed ASSERT returns from this helper alone, so the calling test runs on after it.
  static void allow(const char* value) { ASSERT_TRUE(Config::set_option("allow-insecure-tls-fallback", value).ok()); }
};

TEST_F(TlsCacheOption, PlainUrlsNeverTouchTheMaps) {
  // With the gate open, the false expected below has to come from the plain-URL check and not from
  // the option.
  allow("Y");
  for (const char* url : {"ws://203.0.113.5:443/x", "http://203.0.113.5:443/x"}) {
    EXPECT_EQ(get_cached_tls_type(url), TlsType::Plain) << url;
    EXPECT_EQ(get_cached_tls_accept_invalid_cert(url), false) << url;
    upsert_tls_cache(url, TlsType::BuiltinTls, true);
  }
  EXPECT_EQ(tls_type_cache().size(), 0u);
  EXPECT_EQ(accept_invalid_cert_cache().size(), 0u);
  // An upper-case scheme is not plain.
  EXPECT_EQ(get_cached_tls_type("WS://203.0.113.5:443/x"), std::nullopt);
}

TEST_F(TlsCacheOption, RecordedSuccessAndTheExactYGate) {
  const char* url = "wss://198.51.100.7:443/one";
  allow("Y");
  EXPECT_EQ(get_cached_tls_type(url), std::nullopt);
  EXPECT_EQ(get_cached_tls_accept_invalid_cert(url), std::nullopt);  // not decided yet
  upsert_tls_cache(url, TlsType::BuiltinTls, true);
  EXPECT_EQ(get_cached_tls_type("wss://198.51.100.7:443/two"), TlsType::BuiltinTls);
  EXPECT_EQ(get_cached_tls_accept_invalid_cert("wss://198.51.100.7:443/two"), true);
  // Another key: the same host without the port.
  EXPECT_EQ(get_cached_tls_type("wss://198.51.100.7/two"), std::nullopt);
  EXPECT_EQ(get_cached_tls_accept_invalid_cert("wss://198.51.100.7/two"), std::nullopt);
  // The recorded type stays readable under each value, while the accept-invalid answer turns to
  // false rather than nullopt: the option is consulted on reading, so no new upsert is needed.
  for (const char* value : {"N", "y", "Yes", " Y", ""}) {
    allow(value);
    EXPECT_EQ(get_cached_tls_type(url), TlsType::BuiltinTls) << value;
    EXPECT_EQ(get_cached_tls_accept_invalid_cert(url), false) << value;
  }
  allow("Y");
  reset_tls_caches();
  EXPECT_EQ(get_cached_tls_type(url), std::nullopt);
  EXPECT_EQ(get_cached_tls_accept_invalid_cert(url), std::nullopt);
}

}  // namespace
}  // namespace pvk_common::tls
