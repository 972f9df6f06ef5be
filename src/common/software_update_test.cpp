// The version check against the loopback HTTPS server, reached as the real
// version API host.
#include "src/common/software_update.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/fingerprint.h"
#include "libs/pvk_common/tls.h"
#include "libs/sys/testing/fakes.h"
#include "src/common/interface_events.h"
#include "src/pvks_http/http_client.h"
#include "tests/support/daemons.h"
#include "tests/support/https_server.h"
#include "tests/support/support.h"

namespace libquendrix::common {
namespace {

namespace tls = pvk_common::tls;
using Reply = qx_test::HttpsServer::Reply;
using pvk_common::config::Config;

constexpr const char* kPath = "/version/latest";
// A release URL is this prefix plus a version, such as v1.6.0. The check accepts the version with
// or without the "v" and with a trailing slash.
const std::string kTag = "https://releases.quendrix.net/quendrix/quendrix/releases/tag/";

// Runs the real check against a local HTTPS server. The trust roots, the system facts and the
// connection target are replaced for each test, while the URL keeps the real host name. The TLS
// cache, the update slot and the proxy setting outlive a single test, so SetUp resets them.
class VersionCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    tls::reset_tls_caches();
    clear_software_update_url();
    ASSERT_TRUE(Config::set_socks(std::nullopt).ok());
    trust_ = std::make_shared<sys::FakeTrustRoots>();
    // The test CA goes into the system roots only, which the built-in TLS flavour uses. The
    // platform roots stay empty until a test fills them.
    trust_->system.pem = {ca()};
    roots_.emplace(sys::trust_roots(), trust_);
    info_ = std::make_shared<sys::FakeSystemInfo>();
    info_source_.emplace(sys::system_info_source(), info_);
    const auto& c = qx_test::test_certificates();
    server_ = std::make_unique<qx_test::HttpsServer>(c.path("server.pem"), c.path("server.key"));
    http_env_.emplace(pvks_http::http_client::http_client_env(), [this](pvks_http::http_client::HttpClientEnv& e) {
      // Only the connection is diverted to the loopback port. The server must exist by now,
      // because its port is part of the mapping.
      e.connect_to = {fmt::format("api.quendrix.net:443:127.0.0.1:{}", server_->port())};
    });
  }
  void TearDown() override {
    http_env_.reset();
    // A sink set by a test may refer to locals of that test's body, so it must not stay registered
    // for the next one.
    flutter::set_interface_event_sink("main", nullptr);
    tls::reset_tls_caches();
  }
  static std::string ca() { return qx_test::read_file(qx_test::test_certificates().dir / "ca.pem"); }
  void answer(int status, std::string body, Reply::Mode mode = Reply::Mode::Answer) {
    server_->set("POST", kPath, {status, std::move(body), "", mode});
  }
  // Folds success and failure into one string, so a test can compare either with a single
  // expectation.
  static std::string check() {
    auto st = check_software_update();
    return st ? "ok" : st.error().message();
  }

  qx_test::TempDir home_;
  // Declared after home_ because its initializer reads that path. Members are destroyed in reverse
  // order, so HOME is restored before the directory object goes away.
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
  std::shared_ptr<sys::FakeTrustRoots> trust_;
  std::optional<sys::ScopedSource<sys::TrustRootSource>> roots_;
  std::shared_ptr<sys::FakeSystemInfo> info_;
  std::optional<sys::ScopedSource<sys::SystemInfoSource>> info_source_;
  std::unique_ptr<qx_test::HttpsServer> server_;
  std::optional<sys::ScopedSource<pvks_http::http_client::HttpClientEnv>> http_env_;
};

// Each row gives an HTTP answer, the expected outcome and the expected slot. The 500 row carries a
// valid newer URL to show that the status is judged before the body.
TEST_F(VersionCheck, AnswersAndTheSlot) {
  const std::string newer = kTag + "v1.6.0";
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string want;  // "ok", or the error
    std::string slot;
  } cases[] = {
      {"the same version", 200, "{\"url\":\"" + kTag + "v1.5.1\"}", "ok", ""},
      {"an older one", 200, "{\"url\":\"" + kTag + "1.4.9/\"}", "ok", ""},
      {"a newer one", 200, "{\"url\":\"" + newer + "\"}", "ok", newer},
      {"other members ignored", 200, "{\"notes\":[1,{}],\"url\":\"" + newer + "\",\"x\":null}", "ok", newer},
      {"the array form", 200, "[\"" + newer + "\"]", "ok", newer},
      {"no url", 200, "{}", "relative URL without a base", ""},
      {"url twice", 200, "{\"url\":\"" + newer + "\",\"url\":\"" + newer + "\"}", "duplicate field `url`", ""},
      {"not a release URL", 200, "{\"url\":\"https://other.example/quendrix/quendrix/releases/tag/v9.9.9\"}",
       "Update URL is not a Quendrix release server HTTPS release URL: "
       "https://other.example/quendrix/quendrix/releases/tag/v9.9.9",
       ""},
      {"a pre-release", 200, "{\"url\":\"" + kTag + "v2.0.0-beta\"}",
       "Release id is not a stable display version: v2.0.0-beta", ""},
      {"404", 404, "", "Software update check failed with HTTP status: 404 Not Found", ""},
      {"500", 500, "{\"url\":\"" + newer + "\"}", "Software update check failed with HTTP status: 500 Internal Server Error",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer(c.status, c.body);
    EXPECT_EQ(check(), c.want);
    EXPECT_EQ(software_update_url(), c.slot);
    // A failure or an up-to-date answer also clears what an earlier check left.
    answer(200, "{\"url\":\"" + newer + "\"}");
    // Leaves the slot filled for the next row, so an expected empty slot there proves it was
    // cleared. These are assertions because later rows would prove nothing without that state.
    ASSERT_EQ(check(), "ok");
    ASSERT_EQ(software_update_url(), newer);
  }
}

TEST_F(VersionCheck, TheRequestAndTheEvent) {
  const std::string newer = kTag + "v1.6.0";
  answer(200, "{\"url\":\"" + newer + "\"}");
  // Without a sink the event is dropped and the slot still filled.
  ASSERT_EQ(check(), "ok");
  EXPECT_EQ(software_update_url(), newer);
  // The body, member by member.
  const std::string body = server_->last_body("POST", kPath);
  // Computed afresh from the same keys, so the comparison does not depend on what the check put in
  // the cache.
  const auto fp = pvk_common::fingerprint::compute_fingerprint(fingerprint_keys());
  std::string ids;
  for (size_t i = 0; i < fp.size(); ++i) fmt::format_to(std::back_inserter(ids), "{}{}", i ? "," : "", fp[i]);
  // The comparison is on the exact text, so it fixes the member order as well as the values. The
  // OS version is the one the fake system info reports.
  EXPECT_EQ(body, "{\"os\":\"macos\",\"os_version\":\"14.4.1\",\"arch\":\"x86_64\",\"device_id\":[" + ids +
                      "],\"typ\":\"quendrix-client\"}");
  EXPECT_EQ(server_->last_header("POST", kPath, "Content-Type"), "application/json");
  EXPECT_EQ(fingerprint_cache_key(), "eolendiannessbrandspeed_maxcoresphysical_coresmem_totalplatformarchidaddr");
  // Building the request body must have left the fingerprint in the cache under the joined key.
  EXPECT_EQ(pvk_common::fingerprint::cached_fingerprint(fingerprint_cache_key()), fp);
  // With a sink: the event arrives on "main" before the slot is filled.
  clear_software_update_url();
  std::vector<std::string> events;
  // A starting value the slot never holds tells a sink that did not run from one that saw an empty
  // slot.
  std::string slot_at_event = "unset";
  flutter::set_interface_event_sink("main", [&](const std::string& text) {
    events.push_back(text);
    // Reading the slot here takes its mutex, so this also requires that the check does not hold
    // that mutex while it pushes the event.
    slot_at_event = software_update_url();
    return true;
  });
  ASSERT_EQ(check(), "ok");
  EXPECT_EQ(events, std::vector<std::string>{"{\"name\":\"check_software_update_finish\",\"url\":\"" + newer + "\"}"});
  EXPECT_EQ(slot_at_event, "");
  // The same version: no event.
  answer(200, "{\"url\":\"" + kTag + "1.5.1\"}");
  ASSERT_EQ(check(), "ok");
  // Still one: a version equal to the build takes the branch that clears the slot and pushes
  // nothing.
  EXPECT_EQ(events.size(), 1u);
}

// Moves the test CA between the two root sets to decide which TLS flavour can succeed, then reads
// the cache to see which one was used.
TEST_F(VersionCheck, TlsFlavourRetryAndCache) {
  answer(404, "");
  const std::string url = version_api_url();
  // Any answer caches the flavour, before the status is judged.
  EXPECT_EQ(check(), "Software update check failed with HTTP status: 404 Not Found");
  EXPECT_EQ(tls::tls_type_cache().get(tls::host_key_of_url(url)), tls::TlsType::BuiltinTls);
  // Trusted by the platform only, nothing cached: one retry with the platform TLS.
  tls::reset_tls_caches();
  // Now the built-in attempt fails on the certificate and the platform attempt succeeds, so "ok"
  // can only come from the retry.
  trust_->system.pem.clear();
  trust_->platform.pem = {ca()};
  answer(200, "{\"url\":\"" + kTag + "1.5.1\"}");
  EXPECT_EQ(check(), "ok");
  EXPECT_EQ(tls::tls_type_cache().get(tls::host_key_of_url(url)), tls::TlsType::NativeTls);
  // Cached now: the next check starts with it and does not retry (the platform
  // no longer trusts the server, the built-in TLS would).
  trust_->system.pem = {ca()};
  // With the roots swapped back, a retry with the built-in flavour would succeed. The error
  // expected below therefore shows that a cached flavour rules the fallback out.
  trust_->platform.pem.clear();
  const int before = server_->count("POST", kPath);
  const std::string got = check();
  // Only the start of the message is compared, since what follows depends on the transport's own
  // error text.
  EXPECT_EQ(got.rfind("error sending request for url (https://api.quendrix.net/version/latest)", 0), 0u) << got;
  // The handshake fails before any request is sent, so the server's count must not move.
  EXPECT_EQ(server_->count("POST", kPath), before);
}

TEST_F(VersionCheck, ASilentServerEndsWithinTheBound) {
  // The server takes the request and never replies, which leaves the total limit as the only way
  // for the check to end.
  answer(200, "", Reply::Mode::Hang);
  std::string got;
  const auto start = std::chrono::steady_clock::now();
  {
    // The short limits last for this block only. With the default total of 120 seconds the time
    // bound below could not be met.
    sys::ScopedSource<SoftwareUpdateEnv> env(software_update_env(), [](SoftwareUpdateEnv& e) {
      e.connect_ms = 1000;
      e.total_ms = 1500;
    });
    got = check();
  }
  // The limit is 1.5 seconds; the remaining margin, scaled for the test environment, allows for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, qx_test::scaled(std::chrono::seconds(5)));
  EXPECT_EQ(got.rfind("error sending request for url", 0), 0u) << got;
  EXPECT_EQ(software_update_url(), "");
}

TEST_F(VersionCheck, RedirectsOnlyToHttps) {
  qx_test::HttpsServer plain;  // records every request that reaches it
  // Both methods are registered because a client may turn a redirected POST into a GET, and either
  // would have to be counted.
  for (const char* method : {"GET", "POST"}) plain.set(method, kPath, {200, R"({"url":""})", "", Reply::Mode::Answer});
  const std::string to_plain = fmt::format("http://127.0.0.1:{}{}", plain.port(), kPath);
  // The last field is the redirect target, here a plain http URL.
  server_->set("POST", kPath, {307, "", "", Reply::Mode::Answer, to_plain});
  EXPECT_EQ(check(), fmt::format("error sending request for url (https://api.quendrix.net{}): refused to follow a "
                                 "redirect to a URL that is not https: {}",
                                 kPath, to_plain));
  // The refusal must come before the target is contacted, so neither method may have been
  // recorded.
  EXPECT_EQ(plain.count("GET", kPath) + plain.count("POST", kPath), 0);
  // Another https URL is followed (307 keeps the method and the body).
  server_->set("POST", kPath, {307, "", "", Reply::Mode::Answer, "https://api.quendrix.net/version/moved"});
  // Registered for POST only, so a client that changed the method would not get this answer.
  server_->set("POST", "/version/moved", {200, R"({"url":")" + kTag + R"(v1.6.0"})", "", Reply::Mode::Answer});
  EXPECT_EQ(check(), "ok");
  EXPECT_EQ(software_update_url(), kTag + "v1.6.0");
}

TEST_F(VersionCheck, ThroughRealProxies) {
  // Both programs are needed, and the test is skipped rather than failed on a machine that lacks
  // either.
  for (const char* tool : {"/usr/bin/tinyproxy", "/usr/bin/microsocks"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (./dev setup installs it)";
  // The HTTP proxy and the SOCKS proxy ask for the same user and password, so one pair of
  // credentials serves both rounds of the loop.
  qx_test::Tinyproxy http("BasicAuth user pass");
  qx_test::LoopbackDaemon socks([](uint16_t port) {
    return std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "user",
                                    "-P", "pass"};
  });
  ASSERT_TRUE(http.ready() && socks.ready());
  answer(200, "{\"url\":\"" + kTag + "1.5.1\"}");
  for (const std::string& proxy :
       {fmt::format("http://127.0.0.1:{}", http.port()), fmt::format("socks5://127.0.0.1:{}", socks.port())}) {
    SCOPED_TRACE(proxy);
    ASSERT_TRUE(Config::set_socks(pvk_common::config::Socks5Server{proxy, "user", "pass"}).ok());
    const int before = server_->count("POST", kPath);
    EXPECT_EQ(check(), "ok");
    // Exactly one more request: the check got through the proxy at the first attempt, without a
    // fallback.
    EXPECT_EQ(server_->count("POST", kPath), before + 1);
  }
  // The proxy is a stored setting, and its daemon ends with this test, so it must not stay
  // configured.
  ASSERT_TRUE(Config::set_socks(std::nullopt).ok());
}

}  // namespace
}  // namespace libquendrix::common
