// The HTTPS proxy path against real peers: stunnel (TLS) in front of tinyproxy
// (CONNECT), reached through a relay that counts the TCP connections each
// attempt opens. Which TLS is tried, in which order, and what the TLS-type cache
// remembers afterwards.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/proxy_tunnel.h"
#include "libs/pvk_common/tls.h"
#include "libs/sys/testing/fakes.h"
#include "tests/support/daemons.h"
#include "libs/pvk_common/log/detached.h"

namespace pvk_common::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tls::TlsType;

const qx_test::TestCertificates& certs() { return qx_test::test_certificates(); }

// Through the tunnel to a local echo server: "ping" back, or the error's text.
template <class Open>
std::string ping_through(Open open) {
  asio::io_context io;
  tcp::acceptor echo(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string result;
  asio::co_spawn(io, qx_test::echo_once(echo), pvk_common::log::Detached{});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto op = open(fmt::format("127.0.0.1:{}", echo.local_endpoint().port()));
        Result<Boxed> tunnel = co_await std::move(op);
        if (!tunnel) {
          result = tunnel.error().message();
        } else {
          co_await asio::async_write(**tunnel, asio::buffer(std::string_view("ping")), asio::use_awaitable);
          char buf[16];
          auto [ec, n] = co_await (*tunnel)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          result = ec ? ec.message() : std::string(buf, n);
        }
        // Needed when the tunnel fails: nobody then connects to the echo server, whose pending
        // accept would keep run() from returning.
        io.stop();
      },
      pvk_common::log::Detached{});
  io.run();
  return result;
}

// Proxy::connect through the proxy URL, as a boxed tunnel.
std::string ping_via(const std::string& proxy_url, uint64_t timeout_ms, std::optional<ProxyAuth> auth = std::nullopt) {
  // std::get throws if from_url returned its other alternative, so the URL must be a valid proxy
  // URL.
  Proxy p = std::get<Proxy>(Proxy::from_url(proxy_url, timeout_ms));
  if (auth) p.set_auth(auth->username, auth->password);
  // The lambda holds `p` by reference; that is sound because ping_through runs the io_context to
  // its stop before it returns.
  return ping_through([&](std::string target) -> asio::awaitable<Result<Boxed>> {
    auto t = co_await connect(p, std::move(target), std::nullopt);
    if (!t) co_return std::move(t).error();
    co_return std::move(t->stream);
  });
}

// Where the test CA is installed: in neither source of roots, in the platform's only, or in both
// the platform's and the system's. The platform source serves the native TLS, so PlatformOnly
// makes the built-in attempt fail and the native one succeed.
enum class Trust { Nowhere, PlatformOnly, Everywhere };
using Record = std::optional<std::pair<TlsType, bool>>;

// Gives each test empty TLS caches, a HOME of its own and replaceable trust roots. A test calls
// trust() and option() before it connects, because both decide which attempts are made and how
// they end. The caches are cleared before and after, so no record passes from one test to another.
class HttpsProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/stunnel4", "/usr/bin/tinyproxy"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (./dev setup installs it)";
    tls::reset_tls_caches();
  }
  void TearDown() override { tls::reset_tls_caches(); }

  // Can be called again within a test: emplace destroys the earlier ScopedSource before it
  // constructs the new one, so two overrides never overlap.
  void trust(Trust where) {
    auto fake = std::make_shared<sys::FakeTrustRoots>();
    if (where != Trust::Nowhere) fake->platform.pem = {qx_test::read_file(certs().dir / "ca.pem")};
    if (where == Trust::Everywhere) fake->system.pem = {qx_test::read_file(certs().dir / "ca.pem")};
    roots_.emplace(sys::trust_roots(), fake);
  }
  // ASSERT_TRUE leaves only this function on failure; the calling test is marked failed but
  // carries on.
  static void option(const char* value) {
    ASSERT_TRUE(config::Config::set_option("allow-insecure-tls-fallback", value).ok());
  }
  // What the two caches hold for the URL's host: the TLS type, and whether invalid certificates
  // are accepted. If either entry is absent the result is nullopt, so a half-written record does
  // not pass for a complete one.
  static Record recorded(const std::string& url) {
    auto type = tls::tls_type_cache().get(tls::host_key_of_url(url));
    auto accept = tls::accept_invalid_cert_cache().get(tls::host_key_of_url(url));
    if (!type || !accept) return std::nullopt;
    return std::pair{*type, *accept};
  }

  // home_ has to be declared before env_, whose initializer takes its path. Members are destroyed
  // in reverse order, so env_ goes before the directory does.
  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
  std::optional<sys::ScopedSource<sys::TrustRootSource>> roots_;
};

// Each row of the table sets the trust roots, the option and the cached record, makes one
// connection through the relay, and then checks four things: the outcome, the number of TCP
// connections, the record left in the caches, and the warnings and errors logged. The daemons are
// started once and shared by the rows.
TEST_F(HttpsProxy, AttemptOrderAndWhatIsRemembered) {
  qx_test::Tinyproxy open_proxy;
  qx_test::Tinyproxy auth_proxy("BasicAuth user pass");
  ASSERT_TRUE(open_proxy.ready() && auth_proxy.ready());
  const auto& c = certs();
  qx_test::Stunnel good(open_proxy.port(), c.path("server.pem"), c.path("server.key"));
  qx_test::Stunnel bad(open_proxy.port(), c.path("bad.pem"), c.path("bad.key"));
  // Leads to the proxy that demands credentials. The rows pass none, so the TLS handshake succeeds
  // and the CONNECT request is answered with 407.
  qx_test::Stunnel good_407(auth_proxy.port(), c.path("server.pem"), c.path("server.key"));
  ASSERT_TRUE(good.ready() && bad.ready() && good_407.ready());

  const char* kToBuiltinInvalid = "Fall back to the built-in TLS accepting invalid certificates";
  const char* kToNative = "Fall back to the native TLS";
  const char* kFailed = "Failed to connect to the HTTPS proxy server: ";
  struct Case {
    const char* what;
    const qx_test::Stunnel* server;
    Trust trust;
    const char* option;
    // Put into the caches before the attempt as {type, accept invalid}; empty leaves them without
    // a record.
    Record cached;
    const char* want;  // "ping", or the start of the error
    // TCP connections the relay must have accepted. Each TLS attempt opens a new one, so own TLS
    // followed by a fallback counts as 2.
    int connections;
    // A failed attempt neither adds a record nor removes the cached one, so in the failing rows
    // this equals `cached`.
    Record after;
    std::vector<std::string> logs;  // warning and error lines, in order
    // Handed to the relay. The last row sets 1: the first connection is relayed and the second is
    // refused, which makes the fallback end in "Connection refused" with a count of 1.
    int refuse_after = -1;
  } cases[] = {
      {"untrusted, nothing cached, N: own, then platform", &bad, Trust::Nowhere, "N", {}, "The native tls error: ", 2,
       {}, {kToNative}},
      {"untrusted, nothing cached, Y: own, then own accepting invalid", &bad, Trust::Nowhere, "Y", {}, "ping", 2,
       std::pair{TlsType::BuiltinTls, true}, {kToBuiltinInvalid}},
      {"built-in accepting invalid remembered, Y: one attempt", &bad, Trust::Nowhere, "Y",
       std::pair{TlsType::BuiltinTls, true}, "ping", 1, std::pair{TlsType::BuiltinTls, true}, {}},
      {"built-in verifying remembered: one attempt, its error logged", &bad, Trust::Nowhere, "N",
       std::pair{TlsType::BuiltinTls, false}, "IO Error: ", 1, std::pair{TlsType::BuiltinTls, false},
       {std::string(kFailed) + "IoError("}},
      {"trusted by the platform only: own fails, platform works", &good, Trust::PlatformOnly, "N", {}, "ping", 2,
       std::pair{TlsType::NativeTls, false}, {kToNative}},
      {"platform remembered: one attempt", &good, Trust::PlatformOnly, "N", std::pair{TlsType::NativeTls, false},
       "ping", 1, std::pair{TlsType::NativeTls, false}, {}},
      {"platform accepting invalid remembered, Y", &bad, Trust::Nowhere, "Y", std::pair{TlsType::NativeTls, true},
       "ping", 1, std::pair{TlsType::NativeTls, true}, {}},
      {"platform accepting invalid remembered, but N: platform verifies", &bad, Trust::Nowhere, "N",
       std::pair{TlsType::NativeTls, true}, "The native tls error: ", 1, std::pair{TlsType::NativeTls, true}, {}},
      {"trusted by the system: one attempt with the built-in TLS", &good, Trust::Everywhere, "N", {}, "ping", 1,
       std::pair{TlsType::BuiltinTls, false}, {}},
      {"407, nothing cached: the platform is tried too", &good_407, Trust::Everywhere, "N", {},
       "The HTTP code is not equal 200: 407", 2, {}, {kToNative}},
      {"407, built-in remembered: logged with its debug form", &good_407, Trust::Everywhere, "N",
       std::pair{TlsType::BuiltinTls, false}, "The HTTP code is not equal 200: 407", 1,
       std::pair{TlsType::BuiltinTls, false}, {std::string(kFailed) + "HttpCode200(407)"}},
      {"the accept-invalid attempt cannot connect: no platform attempt", &bad, Trust::Nowhere, "Y", {},
       "Connection refused", 1, {}, {kToBuiltinInvalid}, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The rows share the caches, so a record left by the row before would change which TLS is
    // tried first.
    tls::reset_tls_caches();
    trust(k.trust);
    option(k.option);
    // A new relay for each row starts the connection count from zero.
    qx_test::CountingRelay relay(k.server->port(), k.refuse_after);
    const std::string url = fmt::format("https://127.0.0.1:{}", relay.port());
    if (k.cached) tls::upsert_tls_cache(url, k.cached->first, k.cached->second);
    // Started after the set-up, so that only lines logged from the attempt onwards are compared.
    log::Capture capture;
    const std::string got = ping_via(url, qx_test::scaled_ms(5000));
    // Only the start is compared, as the rest of a TLS error's text comes from the TLS library.
    // substr also copes with a result shorter than the expected text.
    EXPECT_EQ(got.substr(0, std::string(k.want).size()), k.want) << got;
    EXPECT_EQ(relay.accepted(k.connections), k.connections);
    EXPECT_EQ(recorded(url), k.after);
    std::vector<std::string> logs;
    for (const auto& line : capture.lines())
      if (line.target == "pvk_common::proxy" && line.level <= log::Level::Warn) logs.push_back(line.message);
    // The sizes must agree before k.logs is indexed below. A mismatch ends the whole test, so
    // later rows do not run.
    ASSERT_EQ(logs.size(), k.logs.size()) << (logs.empty() ? "" : logs[0]);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    for (size_t i = 0; i < logs.size(); ++i) EXPECT_EQ(logs[i].rfind(k.logs[i], 0), 0u) << logs[i];
  }
}

TEST_F(HttpsProxy, CredentialsReachTheProxyInsideTheTls) {
  qx_test::Tinyproxy auth_proxy("BasicAuth user pass");
  ASSERT_TRUE(auth_proxy.ready());
  const auto& c = certs();
  qx_test::Stunnel server(auth_proxy.port(), c.path("server.pem"), c.path("server.key"));
  ASSERT_TRUE(server.ready());
  trust(Trust::Everywhere);
  option("N");
  log::Capture capture;
  // The proxy refuses requests without these credentials, so "ping" coming back shows that they
  // arrived and were accepted.
  EXPECT_EQ(ping_via(fmt::format("https://127.0.0.1:{}", server.port()), 5000, ProxyAuth{"user", "pass"}), "ping");
  EXPECT_EQ(capture.find(fmt::format("Connect to remote https proxy server: 127.0.0.1:{}", server.port()),
                         log::Level::Trace)
                .size(),
            1u);
}

TEST_F(HttpsProxy, AHandshakeThatNeverEndsTimesOutWithoutFallback) {
  trust(Trust::Nowhere);
  option("Y");  // fallbacks allowed, yet none is tried after a time-out
  // The connection is accepted, as the count below confirms, but the TLS handshake gets no answer
  // within the 300 ms allowed.
  qx_test::CountingRelay silent(0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ping_via(fmt::format("https://127.0.0.1:{}", silent.port()), 300), "deadline has elapsed");
  // A lower bound only: it shows that the failure came from the deadline and not from an early
  // error, while a slow machine cannot break it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(silent.accepted(1), 1);
  // A time-out says nothing about which TLS the server supports, so nothing may be remembered.
  EXPECT_EQ(tls::tls_type_cache().size(), 0u);
}

TEST_F(HttpsProxy, ANameThatIsNoTlsServerNameFailsTheBuiltinAttempt) {
  qx_test::Tinyproxy open_proxy;
  ASSERT_TRUE(open_proxy.ready());
  const auto& c = certs();
  qx_test::Stunnel server(open_proxy.port(), c.path("server.pem"), c.path("server.key"));
  ASSERT_TRUE(server.ready());
  trust(Trust::Everywhere);
  option("N");
  qx_test::CountingRelay relay(server.port());
  // A host a URL allows but a TLS server name does not (a label starting with '-').
  const Proxy p = std::get<Proxy>(Proxy::from_url("https://-bad.example:443", 5000));
  log::Capture capture;
  const std::string got = ping_through([&](std::string target) -> asio::awaitable<Result<Boxed>> {
    // Filled in by hand, not through connect(), so that the URL's host and the address dialled can
    // differ: "-bad.example" is never resolved, and the TCP connection goes to the relay on
    // 127.0.0.1.
    HttpsAttempt a;
    a.proxy = &p;
    a.cache_url = "https://-bad.example:443";
    a.local = SocketAddress{"0.0.0.0", false, 0};
    a.proxy_address = SocketAddress{"127.0.0.1", false, relay.port()};
    a.target = std::get<TargetAddr>(parse_target(target));
    // Marks the type as remembered, as in the table's rows with a cached record: one attempt is
    // made, no fallback follows, and its error is logged.
    a.type_from_cache = true;
    a.accept = false;
    a.starting_accept = false;
    // No connection is handed over, so connect_https opens its own, which the relay counts.
    std::optional<Socket> none;
    auto op = connect_https(std::move(a), std::move(none));
    co_return co_await std::move(op);
  });
  EXPECT_EQ(got, "The proxy address resolution failed: invalid dns name");
  // The name is refused only after the TCP connection has been made, hence one connection and not
  // none.
  EXPECT_EQ(relay.accepted(1), 1);
  // The log holds the error's debug form with its quoted argument, unlike the message text
  // compared above.
  EXPECT_EQ(capture.find("AddressResolutionFailed(\"invalid dns name\")", log::Level::Error).size(), 1u);
}

}  // namespace
}  // namespace pvk_common::proxy
