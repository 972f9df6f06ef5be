// The HTTP clients against a loopback HTTPS server reached under the product's
// real host names (the connect-to list), a real HTTP proxy and a real SOCKS5
// server.
#include "src/pvks_http/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <unistd.h>

#include "libs/pvk_common/base/blocking.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/log.h"
#include "libs/sys/testing/fakes.h"
#include "tests/support/daemons.h"
#include "tests/support/https_server.h"
#include "libs/pvk_common/log/detached.h"

namespace libquendrix::pvks_http::http_client {
namespace {

namespace tls = pvk_common::tls;
namespace log = pvk_common::log;
using pvk_common::config::Config;
using pvk_common::config::Socks5Server;

constexpr const char* kHost = "releases.quendrix.net";

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    tls::reset_tls_caches();
    trust_ = std::make_shared<sys::FakeTrustRoots>();
    roots_.emplace(sys::trust_roots(), trust_);
    ASSERT_TRUE(Config::set_socks(std::nullopt).ok());
    const auto& c = qx_test::test_certificates();
    server_ = std::make_unique<qx_test::HttpsServer>(c.path("server.pem"), c.path("server.key"));
    client_env_.emplace(http_client_env(), [this](HttpClientEnv& e) {
      e.connect_to = {fmt::format("{}:443:127.0.0.1:{}", kHost, server_->port())};
    });
  }
  void TearDown() override {
    client_env_.reset();
    tls::reset_tls_caches();
  }
  std::string ca() const { return qx_test::read_file(qx_test::test_certificates().dir / "ca.pem"); }
  static std::optional<std::pair<TlsType, bool>> cached(const std::string& url) {
    auto type = tls::tls_type_cache().get(tls::host_key_of_url(url));
    auto accept = tls::accept_invalid_cert_cache().get(tls::host_key_of_url(url));
    if (!type || !accept) return std::nullopt;
    return std::pair{*type, *accept};
  }

  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
  std::shared_ptr<sys::FakeTrustRoots> trust_;
  std::optional<sys::ScopedSource<sys::TrustRootSource>> roots_;
  std::unique_ptr<qx_test::HttpsServer> server_;
  std::optional<sys::ScopedSource<HttpClientEnv>> client_env_;
};

std::string outcome(const HttpResult& r) {
  if (auto* e = std::get_if<HttpError>(&r)) return (e->request_level ? "request error: " : "error: ") + e->message;
  return std::get<Response>(r).status_text() + " " + std::get<Response>(r).body;
}

TEST_F(HttpClient, StrictClientProbesAndRemembers) {
  const std::string url = fmt::format("https://{}/quendrix/x", kHost);
  server_->set("HEAD", "/quendrix/x", {200, "", "", qx_test::HttpsServer::Reply::Mode::Answer});
  {
    // Not HTTPS: refused before anything is built.
    auto refused = create_strict_http_client("http://releases.quendrix.net/x");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Strict HTTP client requires HTTPS: http://releases.quendrix.net/x");
  }
  // The platform alone trusts the server: the built-in TLS fails, the platform
  // TLS connects and is remembered.
  trust_->platform.pem = {ca()};
  log::Capture capture;
  auto client = create_strict_http_client(url);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->settings().tls, TlsType::NativeTls);
  EXPECT_EQ(cached(url), (std::pair{TlsType::NativeTls, false}));
  EXPECT_EQ(server_->count("HEAD", "/quendrix/x"), 1);  // the failed handshake sent no request
  EXPECT_EQ(capture.find("with the built-in TLS", log::Level::Warn).size(), 1u);
  EXPECT_EQ(capture.find(fmt::format("Successfully connected to server {} with NativeTls", url), log::Level::Info)
                .size(),
            1u);
  EXPECT_EQ(outcome(client->send("GET", url)), "404 Not Found not here");
  // The next strict client for the host skips the probe.
  auto again = create_strict_http_client(url);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->settings().tls, TlsType::NativeTls);
  EXPECT_EQ(server_->count("HEAD", "/quendrix/x"), 1);
}

TEST_F(HttpClient, StrictProbeOutcomes) {
  const std::string url = fmt::format("https://{}/missing", kHost);
  // A 404 to the probe is a connection that worked.
  trust_->system.pem = {ca()};
  {
    log::Capture capture;
    auto client = create_strict_http_client(url);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(cached(url), (std::pair{TlsType::BuiltinTls, false}));
    EXPECT_EQ(server_->count("HEAD", "/missing"), 1);
  }
  // Trusted nowhere: both flavours fail, the error is logged, nothing cached.
  tls::reset_tls_caches();
  trust_->system.pem.clear();
  log::Capture capture;
  auto client = create_strict_http_client(url);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(cached(url), std::nullopt);
  auto errors = capture.find(fmt::format("Failed to connect to server {} with NativeTls, err: ", url), log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].back(), '.');
  EXPECT_EQ(outcome(client->send("GET", url)).rfind("request error: ", 0), 0u);
}

TEST_F(HttpClient, RedirectsToPlainHttpOnlyForClientsAllowedIt) {
  using Reply = qx_test::HttpsServer::Reply;
  trust_->system.pem = {ca()};
  qx_test::HttpsServer plain;  // records every request that reaches it
  plain.set("GET", "/landed", {200, "in the clear", "", Reply::Mode::Answer});
  const std::string to_plain = fmt::format("http://127.0.0.1:{}/landed", plain.port());
  server_->set("HEAD", "/moved", {302, "", "", Reply::Mode::Answer, to_plain});
  server_->set("GET", "/moved", {302, "", "", Reply::Mode::Answer, to_plain});
  server_->set("GET", "/elsewhere", {301, "", "", Reply::Mode::Answer, fmt::format("https://{}/landed", kHost)});
  server_->set("GET", "/landed", {200, "over TLS", "", Reply::Mode::Answer});
  const std::string moved = fmt::format("https://{}/moved", kHost);

  // The strict client, its probe included, never leaves https.
  auto strict = create_strict_http_client(moved);
  ASSERT_TRUE(strict.ok());
  EXPECT_EQ(outcome(strict->send("GET", moved)),
            fmt::format("error: error sending request for url ({}): refused to follow a redirect to a URL that is "
                        "not https: {}",
                        moved, to_plain));
  EXPECT_EQ(plain.count("HEAD", "/landed") + plain.count("GET", "/landed"), 0);
  // Another https URL is followed.
  auto other = create_strict_http_client(fmt::format("https://{}/elsewhere", kHost));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(outcome(other->send("GET", fmt::format("https://{}/elsewhere", kHost))), "200 OK over TLS");
  // A client that may speak plain HTTP (an API server given as http://) keeps following.
  EXPECT_EQ(outcome(create_blocking_http_client(TlsType::BuiltinTls, false).send("GET", moved)), "200 OK in the clear");
  EXPECT_EQ(plain.count("GET", "/landed"), 1);
}

TEST_F(HttpClient, ProxySettingsAndTheFallbackToADirectClient) {
  for (const char* tool : {"/usr/bin/tinyproxy", "/usr/bin/microsocks"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (./dev setup installs it)";
  qx_test::HttpsServer plain;  // plain HTTP: the proxy sees the request itself
  plain.set("GET", "/hello", {200, "hi", "", qx_test::HttpsServer::Reply::Mode::Answer});
  qx_test::Tinyproxy open_proxy;
  qx_test::Tinyproxy auth_proxy("BasicAuth user pass");
  qx_test::LoopbackDaemon socks([](uint16_t port) {
    return std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "user",
                                    "-P", "pass"};
  });
  ASSERT_TRUE(open_proxy.ready() && auth_proxy.ready() && socks.ready());
  const std::string url = fmt::format("http://127.0.0.1:{}/hello", plain.port());
  struct Case {
    const char* what;
    Socks5Server setting;
    std::string want;
    const char* via;  // what the server sees in "Via", or "" when the request came directly
    const char* logged;
  } cases[] = {
      {"no proxy", {"", "", ""}, "200 OK hi", "", ""},
      {"an HTTP proxy", {fmt::format("http://127.0.0.1:{}", open_proxy.port()), "", ""}, "200 OK hi", "tinyproxy", ""},
      {"the setting's credentials", {fmt::format("http://127.0.0.1:{}", auth_proxy.port()), "user", "pass"},
       "200 OK hi", "tinyproxy", ""},
      {"the URL's credentials", {fmt::format("http://user:pass@127.0.0.1:{}", auth_proxy.port()), "", ""},
       "200 OK hi", "tinyproxy", ""},
      {"a user without a password sends none", {fmt::format("http://127.0.0.1:{}", auth_proxy.port()), "user", ""},
       "407 ", "", ""},
      {"a SOCKS5 proxy with credentials", {fmt::format("socks5://127.0.0.1:{}", socks.port()), "user", "pass"},
       "200 OK hi", "", ""},
      {"a proxy that cannot be configured: a direct client", {"ftp://127.0.0.1:1", "", ""}, "200 OK hi", "",
       "Failed to configure proxy: "},
  };
  int direct = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Config::set_socks(c.setting.proxy.empty() ? std::nullopt : std::optional(c.setting)).ok());
    log::Capture capture;
    const int before = plain.count("GET", "/hello");
    const std::string got = outcome(create_blocking_http_client(TlsType::Plain, false).send("GET", url));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    if (c.want != "407 ") {
      EXPECT_EQ(plain.count("GET", "/hello"), before + 1);
      EXPECT_EQ(plain.last_header("GET", "/hello", "Via").find(c.via) != std::string::npos, true);
      if (!*c.via) direct += plain.last_header("GET", "/hello", "Via").empty();
    }
    if (*c.logged) {
      EXPECT_EQ(capture.find(c.logged, log::Level::Info).size(), 1u);
    }
  }
  EXPECT_EQ(direct, 3);  // no proxy, SOCKS5 (no Via of its own) and the fallback
}

TEST_F(HttpClient, ProxyCredentialsKeepTheirPercentEncoding) {
  // A recording stand-in for the proxy: it sees the absolute request and its
  // Proxy-Authorization header.
  qx_test::HttpsServer proxy;
  const std::string target = "http://203.0.113.9/hello";
  proxy.set("GET", target, {200, "via proxy", "", qx_test::HttpsServer::Reply::Mode::Answer});
  struct Case {
    Socks5Server setting;
    const char* credentials;
  } cases[] = {
      {{fmt::format("http://user:p%41ss@127.0.0.1:{}", proxy.port()), "", ""}, "user:p%41ss"},
      {{fmt::format("http://127.0.0.1:{}", proxy.port()), "us%65r", "p%41ss"}, "us%65r:p%41ss"},
      // The setting's pair replaces the URL's only when both are non-empty.
      {{fmt::format("http://user:p%41ss@127.0.0.1:{}", proxy.port()), "other", ""}, "user:p%41ss"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credentials);
    ASSERT_TRUE(Config::set_socks(c.setting).ok());
    EXPECT_EQ(outcome(create_blocking_http_client(TlsType::Plain, false).send("GET", target)), "200 OK via proxy");
    auto b64 = qx_test::run_python("import base64,sys; print(base64.b64encode(sys.argv[1].encode()).decode(), end='')",
                                   {c.credentials});
    EXPECT_EQ(proxy.last_header("GET", target, "Proxy-Authorization"), "Basic " + b64.out);
  }
}

TEST_F(HttpClient, AsyncRequestsRunOffTheRuntime) {
  trust_->system.pem = {ca()};
  server_->set("POST", "/version/latest", {200, "{}", "", qx_test::HttpsServer::Reply::Mode::Answer});
  boost::asio::io_context io;
  std::string got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        const std::vector<std::string> headers = {"Content-Type: application/json"};
        auto op = create_http_client(TlsType::BuiltinTls, false)
                      .async_send("POST", fmt::format("https://{}/version/latest", kHost), "{\"a\":1}", headers);
        auto r = co_await std::move(op);
        got = outcome(r);
      },
      pvk_common::log::Detached{});
  {
    // A thread that must never block drives the request (checked in builds
    // with QX_CHECK_BLOCKING).
    pvk_common::NonBlockingScope mark("test io");
    io.run();
  }
  EXPECT_EQ(got, "200 OK {}");
  EXPECT_EQ(server_->last_body("POST", "/version/latest"), "{\"a\":1}");
  EXPECT_EQ(server_->last_header("POST", "/version/latest", "Content-Type"), "application/json");
}

using HttpClientDeathTest = HttpClient;

TEST_F(HttpClientDeathTest, BlockingRequestOnAThreadThatMustNotBlockAborts) {
  if (!pvk_common::blocking_check_enabled()) GTEST_SKIP() << "built without QX_CHECK_BLOCKING";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string url = fmt::format("https://{}/version/latest", kHost);
  EXPECT_DEATH(
      {
        pvk_common::NonBlockingScope mark("event loop");
        (void)create_blocking_http_client(TlsType::BuiltinTls, false).send("GET", url);
      },
      "blocking call on a thread that must not block: HTTP request on the event loop thread");
}

// An asynchronous request without limits of its own still ends: at the connect
// limit for a server that takes the TCP connection but never answers the TLS
// ClientHello, at the total limit for one that never answers the request.
TEST_F(HttpClient, AsyncRequestsWithoutLimitsOfTheirOwnEndAtTheDefaultLimits) {
  trust_->system.pem = {ca()};
  server_->set("POST", "/hang", {200, "", "", qx_test::HttpsServer::Reply::Mode::Hang});
  // A listening socket completes the TCP handshake and then stays silent.
  boost::asio::io_context lio;
  boost::asio::ip::tcp::acceptor silent(lio, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Each case lets only the limit it checks end the request: the other is far
  // off. The total limit leaves room for the TLS handshake with the hanging
  // server on a loaded machine (it took over 300 ms beside two test suites).
  struct Case {
    const char* what;
    std::string url;
    uint64_t connect_ms, total_ms;
    const char* detail;
  } cases[] = {
      {"no ServerHello", fmt::format("https://silent.{}/api", kHost), 300, 60'000, "SSL connection timeout"},
      {"no answer", fmt::format("https://{}/hang", kHost), 60'000, 3000, "Operation timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client_env_->change([&](HttpClientEnv& e) {
      e.connect_to = {fmt::format("{}:443:127.0.0.1:{}", kHost, server_->port()),
                      fmt::format("silent.{}:443:127.0.0.1:{}", kHost, silent.local_endpoint().port())};
      e.async_connect_ms = qx_test::scaled_ms(c.connect_ms);
      e.async_total_ms = qx_test::scaled_ms(c.total_ms);
    });
    boost::asio::io_context io;
    std::string got;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto op = create_http_client(TlsType::BuiltinTls, false).async_send("POST", c.url, "{}");
          got = outcome(co_await std::move(op));
        },
        pvk_common::log::Detached{});
    io.run();
    EXPECT_NE(got.find("request error: "), std::string::npos) << got;
    EXPECT_NE(got.find("Timeout was reached"), std::string::npos) << got;
    EXPECT_NE(got.find(c.detail), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace libquendrix::pvks_http::http_client
