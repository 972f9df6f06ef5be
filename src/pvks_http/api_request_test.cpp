// API requests against the loopback HTTPS server (as the API server) and the
// fake rendezvous server (as the TCP proxy).
#include "src/pvks_http/api_request.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <functional>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/log/throttle.h"
#include "libs/sys/testing/fakes.h"
#include "src/pvks_http/rendezvous_key.h"
#include "tests/fake_rendezvous/fake_rendezvous.h"
#include "tests/support/daemons.h"
#include "tests/support/https_server.h"
#include "libs/pvk_common/log/detached.h"

namespace libquendrix::pvks_http {
namespace {

namespace asio = boost::asio;
namespace log = pvk_common::log;
namespace protos = pvk_common::protos;
namespace tls = pvk_common::tls;
using pvk_common::config::Config;
using Reply = qx_test::HttpsServer::Reply;

// Runs one coroutine to its end on an io_context of its own and hands back its value. io.run()
// returns once no work is left, so `out` is filled by then. The spawned lambda holds `body` and
// `out` by reference, which is sound because both outlive io.run().
template <class T>
T run(const std::function<asio::awaitable<T>()>& body) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await body()); }, pvk_common::log::Detached{});
  io.run();
  return std::move(*out);
}

// Folds the result into one string, so a single comparison checks both whether the call succeeded
// and what it gave. The body sent is the fixed {"k":1} that the proxied request is later compared
// with.
std::string post(const std::string& url, const std::string& header = "") {
  auto r = run<pvk_common::Result<std::string>>([&]() { return api_post(url, "{\"k\":1}", header); });
  return r ? "body: " + *r : "error: " + r.error().message();
}

// Puts the process into a known state for each test: empty TLS caches, the test CA as the system
// roots, a loopback HTTPS server behind both API host names, and options that point at the fake
// rendezvous server.
class ApiRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The caches are shared by the whole process. A TLS flavour left by an earlier test would
    // change where the ladder starts.
    tls::reset_tls_caches();
    trust_ = std::make_shared<sys::FakeTrustRoots>();
    trust_->system.pem = {qx_test::read_file(qx_test::test_certificates().dir / "ca.pem")};
    roots_.emplace(sys::trust_roots(), trust_);
    const auto& c = qx_test::test_certificates();
    api_ = std::make_unique<qx_test::HttpsServer>(c.path("server.pem"), c.path("server.key"));
    // Needs api_, whose port goes into the connect entries.
    connect_to({});
    options("https://api.quendrix-test.net", "");
  }
  void TearDown() override {
    http_env_.reset();
    // Clears what RawTcpModeAndProxyErrors sets; with "use-raw-tcp-for-api" still on, later posts
    // to the API host would go straight to the TCP proxy.
    pvk_common::config::builtin_settings().replace({});
    tls::reset_tls_caches();
  }
  // Both API host names lead to the loopback server, plus any extra entries.
  void connect_to(std::vector<std::string> extra) {
    for (const char* host : {"api.quendrix-test.net", "other.quendrix-test.net"})
      extra.push_back(fmt::format("{}:443:127.0.0.1:{}", host, api_->port()));
    // The list is assigned whole, so entries from an earlier call do not pile up.
    http_env_.emplace(pvks_http::http_client::http_client_env(),
                      [&](pvks_http::http_client::HttpClientEnv& e) { e.connect_to = extra; });
  }
  // An ASSERT in here leaves only this helper; the calling test carries on and is still marked as
  // failed.
  void options(const std::string& api_server, const std::string& allow_websocket) {
    ASSERT_TRUE(Config::set_option("api-server", api_server).ok());
    ASSERT_TRUE(Config::set_option("custom-rendezvous-server", fmt::format("127.0.0.1:{}", rendezvous_.port())).ok());
    // The TCP proxy is reached over a secured connection, so the client is given the fake server's
    // own public key.
    ASSERT_TRUE(Config::set_option("key", rendezvous_.public_key()).ok());
    ASSERT_TRUE(Config::set_option("allow-websocket", allow_websocket).ok());
    ASSERT_TRUE(Config::set_socks(std::nullopt).ok());
    pvk_common::ui_interface::reset_option_snapshot();
  }
  // Replaces the fake's whole behaviour. The status is 200 in every case, so a test steers the
  // outcome through the body, the error text or `how`.
  void proxy_answers(std::string body, std::string error = "",
                     qx_test::RendezvousBehaviour::HttpAnswer how = qx_test::RendezvousBehaviour::HttpAnswer::Response) {
    qx_test::RendezvousBehaviour b;
    b.http_answer = how;
    b.http_response.status = 200;
    b.http_response.body = protos::Bytes::copy_of(body);
    b.http_response.error = std::move(error);
    rendezvous_.set(b);
  }
  // Counts over everything the fake has received so far. To get the share of one case, subtract
  // the count taken before it.
  int proxied() const {
    int n = 0;
    for (const auto& m : rendezvous_.received()) n += m.has_http_proxy_request();
    return n;
  }
  // Keeps the warnings of one log target, in order, so that tests can compare the full list
  // without lines from other modules getting in.
  static std::vector<std::string> warnings(const log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& l : capture.lines())
      if (l.target == "libquendrix::common" && l.level == log::Level::Warn) out.push_back(l.message);
    return out;
  }

  // home_ must stay declared before env_: members are built in this order and env_ reads
  // home_.path(). Destruction runs the other way, so env_ ends while the directory still exists.
  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
  std::shared_ptr<sys::FakeTrustRoots> trust_;
  std::optional<sys::ScopedSource<sys::TrustRootSource>> roots_;
  std::unique_ptr<qx_test::HttpsServer> api_;
  std::optional<sys::ScopedSource<pvks_http::http_client::HttpClientEnv>> http_env_;
  qx_test::FakeRendezvous rendezvous_;
};

// Walks through the fallback rule. A 404 is a final answer; a 503 leads to one proxied request,
// but only if the URL's host is the API server's, that server is not public and "allow-websocket"
// is not "Y". If the proxy fails too, the caller gets the body of the 503.
TEST_F(ApiRequest, AnswersAndTheFallback) {
  api_->set("POST", "/api/busy", {503, "busy", "", Reply::Mode::Answer});
  // The query is there to show that the warnings print the URL without it.
  const std::string busy = "https://api.quendrix-test.net/api/busy?q=1";
  struct Case {
    const char* what;
    std::string api_server;
    std::string allow_websocket;
    std::string url;
    std::string proxy_body;
    qx_test::RendezvousBehaviour::HttpAnswer how;
    std::string want;
    // Requests that reach the fake, not successes: a proxy that closes the connection without
    // answering still counts 1.
    int proxied;
    // The complete list in order, so an unexpected extra warning fails the case as well.
    std::vector<std::string> warnings;
  } cases[] = {
      {"404: its body, no fallback", "https://api.quendrix-test.net", "", "https://api.quendrix-test.net/api/missing",
       "", qx_test::RendezvousBehaviour::HttpAnswer::Response, "body: not here", 0, {}},
      {"503: through the proxy", "https://api.quendrix-test.net", "", busy, "proxied",
       qx_test::RendezvousBehaviour::HttpAnswer::Response, "body: proxied", 1,
       {"HTTP POST to https://api.quendrix-test.net/api/busy failed or 5xx (result: status 503), trying TCP proxy "
        "fallback"}},
      {"503 and the proxy fails: the 503 body", "https://api.quendrix-test.net", "", busy, "",
       qx_test::RendezvousBehaviour::HttpAnswer::Close, "body: busy", 1,
       {"HTTP POST to https://api.quendrix-test.net/api/busy failed or 5xx (result: status 503), trying TCP proxy "
        "fallback",
        "TCP proxy fallback also failed: TCP proxy connection closed without response"}},
      {"the proxy answers another message", "https://api.quendrix-test.net", "", busy, "",
       qx_test::RendezvousBehaviour::HttpAnswer::OtherMessage, "body: busy", 1,
       {"HTTP POST to https://api.quendrix-test.net/api/busy failed or 5xx (result: status 503), trying TCP proxy "
        "fallback",
        "TCP proxy fallback also failed: Unexpected response from TCP proxy"}},
      {"allow-websocket: no fallback", "https://api.quendrix-test.net", "Y", busy, "proxied",
       qx_test::RendezvousBehaviour::HttpAnswer::Response, "body: busy", 0, {}},
      {"another host: no fallback", "https://api.quendrix-test.net", "", "https://other.quendrix-test.net/api/busy",
       "proxied", qx_test::RendezvousBehaviour::HttpAnswer::Response, "body: busy", 0, {}},
      {"host compared without case and port", "https://API.quendrix-test.net:21114", "",
       "https://api.QUENDRIX-test.net:443/api/busy", "proxied", qx_test::RendezvousBehaviour::HttpAnswer::Response,
       "body: proxied", 1,
       {"HTTP POST to https://api.quendrix-test.net/api/busy failed or 5xx (result: status 503), trying TCP proxy "
        "fallback"}},
      {"a public API server is never proxied", "https://api.quendrix.net", "", busy, "proxied",
       qx_test::RendezvousBehaviour::HttpAnswer::Response, "body: busy", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    options(c.api_server, c.allow_websocket);
    proxy_answers(c.proxy_body, "", c.how);
    const int before = proxied();
    log::Capture capture;
    EXPECT_EQ(post(c.url, "X-Extra: 1"), c.want);
    EXPECT_EQ(proxied() - before, c.proxied);
    EXPECT_EQ(warnings(capture), c.warnings);
  }
  // The proxied request: method, path with its query, headers in order, body.
  const auto received = rendezvous_.received();
  // Points into the local `received`, which must outlive it. The last proxied case is the one that
  // compares hosts without case and port. Its URL has no query, hence the bare path below;
  // RawTcpModeAndProxyErrors checks a path with a query.
  const protos::HttpProxyRequest* last = nullptr;
  for (const auto& m : received)
    if (m.has_http_proxy_request()) last = &m.http_proxy_request();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->method, "POST");
  EXPECT_EQ(last->path, "/api/busy");
  ASSERT_EQ(last->headers.size(), 2u);
  EXPECT_EQ(last->headers[0].name, "Content-Type");
  EXPECT_EQ(last->headers[1].name, "X-Extra");
  EXPECT_EQ(last->body.view(), "{\"k\":1}");
}

// With "use-raw-tcp-for-api" at "Y", a request to the API host goes through the TCP proxy alone
// and the proxy's failure is the caller's error, unlike the fallback case, where the HTTP answer
// is still there to return.
TEST_F(ApiRequest, RawTcpModeAndProxyErrors) {
  pvk_common::config::builtin_settings().replace({{"use-raw-tcp-for-api", "Y"}});
  api_->set("POST", "/api/x", {200, "direct", "", Reply::Mode::Answer});
  const std::string url = "https://api.quendrix-test.net/api/x?a=b";
  proxy_answers("proxied");
  EXPECT_EQ(post(url), "body: proxied");
  EXPECT_EQ(api_->count("POST", "/api/x"), 0);  // no HTTP attempt
  const auto received = rendezvous_.received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().http_proxy_request().path, "/api/x?a=b");
  // The fake still sends status 200 here; a non-empty error text alone turns the response into a
  // failure.
  proxy_answers("", "upstream refused");
  EXPECT_EQ(post(url), "error: TCP proxy error: upstream refused");
  // A failing proxy is the answer: HTTP is not tried.
  proxy_answers("", "", qx_test::RendezvousBehaviour::HttpAnswer::Close);
  EXPECT_EQ(post(url), "error: TCP proxy connection closed without response");
  // Has to come before the post to the other host, which lands on the same loopback server and
  // path and would raise this count.
  EXPECT_EQ(api_->count("POST", "/api/x"), 0);
  // Another host in raw mode goes over HTTP.
  EXPECT_EQ(post("https://other.quendrix-test.net/api/x"), "body: direct");
  // A silent rendezvous server: the overall deadline.
  qx_test::RendezvousBehaviour silent;
  silent.exchange = qx_test::RendezvousBehaviour::Exchange::Silent;
  rendezvous_.set(silent);
  // Cuts the overall deadline from 36,000 ms to 300 ms, so the silent server costs the test a
  // fraction of a second.
  sys::ScopedSource<ApiRequestEnv> env(api_request_env(), [](ApiRequestEnv& e) { e.tcp_proxy_deadline_ms = 300; });
  EXPECT_EQ(post(url), "error: deadline has elapsed");
}

// Counts connections to see how many rungs are tried: 2 without the insecure fallback, 4 with it.
// The host is not the API server's, so no TCP proxy warning mixes with those of the ladder.
TEST_F(ApiRequest, TheTlsLadderCountsAttempts) {
  // A relay to a closed port: every TLS handshake fails at once.
  const qx_test::ClosedPort closed;
  struct Case {
    const char* option;
    int attempts;
  } cases[] = {{"N", 2}, {"Y", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // Both cases use the same host name, so anything cached in the first would carry over into the
    // second.
    tls::reset_tls_caches();
    ASSERT_TRUE(Config::set_option("allow-insecure-tls-fallback", c.option).ok());
    qx_test::CountingRelay relay(closed.port());
    connect_to({fmt::format("ladder.quendrix-test.net:443:127.0.0.1:{}", relay.port())});
    log::Capture capture;
    const std::string got = post("https://ladder.quendrix-test.net/api/x");
    // Compares the start only, since the rest holds the URL and the HTTP library's own wording.
    EXPECT_EQ(got.rfind("error: error sending request for url", 0), 0u) << got;
    EXPECT_EQ(relay.accepted(c.attempts), c.attempts);
    // One warning for each step to a further rung and none for the last failure: 4 attempts give 3
    // warnings.
    EXPECT_EQ(warnings(capture).size(), size_t(c.attempts - 1));
    // A ladder that fails to the end must not leave a flavour behind for the host.
    EXPECT_EQ(tls::tls_type_cache().size(), 0u);
  }
  ASSERT_TRUE(Config::set_option("allow-insecure-tls-fallback", "").ok());
  connect_to({});
}

// For an http URL behind an https proxy the only TLS session is the one with the proxy. The
// flavour that worked is therefore stored under the proxy's host key, and nothing is stored under
// the URL's.
TEST_F(ApiRequest, AnHttpsProxyKeysTheCacheOfPlainUrls) {
  for (const char* tool : {"/usr/bin/tinyproxy", "/usr/bin/stunnel4"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (./dev setup installs it)";
  qx_test::HttpsServer plain;
  plain.set("POST", "/api/x", {200, "plain", "", Reply::Mode::Answer});
  qx_test::Tinyproxy tinyproxy;
  const auto& c = qx_test::test_certificates();
  // Takes TLS on its own port and passes the plain stream to tinyproxy; together they act as an
  // https proxy.
  qx_test::Stunnel https(tinyproxy.port(), c.path("server.pem"), c.path("server.key"));
  ASSERT_TRUE(tinyproxy.ready() && https.ready());
  const std::string proxy = fmt::format("https://127.0.0.1:{}", https.port());
  ASSERT_TRUE(Config::set_socks(pvk_common::config::Socks5Server{proxy, "", ""}).ok());
  const std::string url = fmt::format("http://127.0.0.1:{}/api/x", plain.port());
  // Calls the HTTP layer directly, so no TCP proxy fallback can mask its outcome.
  auto r = run<HttpOutcome>([&]() { return http_post_with_status(url, "{}", ""); });
  // The streamed std::get runs only when the assertion fails, that is, when the variant does hold
  // an Error.
  ASSERT_TRUE(std::holds_alternative<HttpAnswer>(r)) << std::get<pvk_common::Error>(r).message();
  EXPECT_EQ(std::get<HttpAnswer>(r).body, "plain");
  EXPECT_EQ(tls::tls_type_cache().get(tls::host_key_of_url(proxy)), tls::TlsType::BuiltinTls);
  EXPECT_EQ(tls::tls_type_cache().get(tls::host_key_of_url(url)), std::nullopt);
  ASSERT_TRUE(Config::set_socks(std::nullopt).ok());
}

// A global because fake_now takes no arguments and has no other way to reach the time that the
// test sets.
log::MonotonicClock::time_point g_now;
log::MonotonicClock::time_point fake_now() { return g_now; }

// Each post raises two kinds of warning, one for the 503 and one for the failed proxy. The first
// of each kind is logged; those of posts 2 and 3 are held back and counted. The fourth post, 601
// seconds later, logs both again with "(x3)": two held back plus itself.
TEST_F(ApiRequest, HeartbeatWarningsAreThrottled) {
  sys::ScopedSource<log::ThrottleEnv> clock(log::throttle_env(), [](log::ThrottleEnv& e) { e.now = &fake_now; });
  g_now = log::MonotonicClock::time_point(std::chrono::hours(7000));
  api_->set("POST", "/api/heartbeat", {503, "busy", "", Reply::Mode::Answer});
  proxy_answers("", "", qx_test::RendezvousBehaviour::HttpAnswer::Close);
  const std::string url = "https://api.quendrix-test.net/api/heartbeat";
  // Stays open over all four posts, so lines[0] and lines[1] come from the first and lines[2] and
  // lines[3] from the fourth.
  log::Capture capture;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post(url), "body: busy");
  EXPECT_EQ(warnings(capture).size(), 2u);  // the first of each kind only
  g_now += std::chrono::seconds(601);
  EXPECT_EQ(post(url), "body: busy");
  const auto lines = warnings(capture);
  ASSERT_EQ(lines.size(), 4u);
  const std::string counted = "), trying TCP proxy fallback (x3)";
  EXPECT_EQ(lines[2].substr(lines[2].size() - counted.size()), counted);
  EXPECT_EQ(lines[3], "TCP proxy fallback also failed: TCP proxy connection closed without response (x3)");
}

TEST(ApiRequestText, HeadersAndLogUrls) {
  // Joins the headers as "name=value;", so one comparison covers their number, order and spelling.
  auto names = [](std::string_view header) {
    std::string out;
    for (const auto& h : proxy_headers(header)) out += h.name + "=" + h.value + ";";
    return out;
  };
  EXPECT_EQ(names(""), "Content-Type=application/json;");
  // The split is at the first ": ", so the value may contain another one.
  EXPECT_EQ(names("X-A: b: c"), "Content-Type=application/json;X-A=b: c;");
  // The name is matched without regard to case, and the caller's header replaces the default
  // instead of joining it.
  EXPECT_EQ(names("content-type: text/plain"), "content-type=text/plain;");
  // Without a space after the colon the text does not count as a header and is dropped.
  EXPECT_EQ(names("X-A:b"), "Content-Type=application/json;");
  // User name, password, query and fragment stay out of the log; the host is lowercased and a port
  // that is not the scheme's default is kept.
  EXPECT_EQ(url_for_log("https://u:p@Host.example:8443/a/b?q#f"), "https://host.example:8443/a/b");
  EXPECT_EQ(url_for_log("http://[::1]/x"), "http://[::1]/x");
  EXPECT_EQ(url_for_log("not a url"), "<invalid-url>");
}

}  // namespace
}  // namespace libquendrix::pvks_http
