// The WebSocket carrier against an independently written server
// (python3-websockets): the upgrade request, the message rules, the TLS
// fallbacks, the final errors, and the proxied path.
#include "libs/pvk_common/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <openssl/sha.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "libs/pvk_common/config/password_security.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/proxy_connect.h"
#include "libs/pvk_common/stream.h"
#include "libs/sys/testing/fakes.h"
#include "tests/support/daemons.h"
#include "libs/pvk_common/log/detached.h"

namespace pvk_common::websocket {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using bytes_codec::Bytes;
using tls::TlsType;

// The span only points into the caller's text. Passed straight to a co_awaited send, a literal or
// a temporary lives until that full expression ends. A span kept longer needs a string that
// outlives it.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Runs `body` on a fresh io_context until it ends.
void run(const std::function<asio::awaitable<void>()>& body) {
  // The loop is local and run blocks until it has no work left, so test bodies may capture their
  // locals by reference. The lambda also stays alive through the caller's reference, which its
  // coroutine needs for its captures.
  asio::io_context io;
  asio::co_spawn(io, body(), pvk_common::log::Detached{});
  io.run();
}

// The next frame as text: its bytes, "<end>", or the error's text.
asio::awaitable<std::string> next_text(WsStream& s, uint64_t ms = 3000) {
  auto frame = co_await s.next_timeout(ms);
  if (!frame) co_return "error: " + frame.error().message();
  // A closed stream and a passed time-out both arrive as an empty optional, so "<end>" means
  // either one. Tests tell them apart by what they made the server do and by whether a later read
  // still brings data.
  if (!*frame) co_return "<end>";
  co_return std::string((*frame)->view());
}

// Connects and reports the stream, or the error's text in `error`.
asio::awaitable<std::optional<WsStream>> open(const std::string& url, std::string& error, uint64_t timeout_ms = qx_test::scaled_ms(3000)) {
  // One limit serves for connecting and for each later send on the stream, since send_bytes reuses
  // the connect time-out. Reads take their own limit through next_text.
  auto s = co_await WsStream::connect(url, std::nullopt, timeout_ms);
  if (!s) {
    // `error` is written on failure only, so callers start with an empty string and check for ""
    // to learn that the connection opened.
    error = s.error().message();
    co_return std::nullopt;
  }
  co_return std::move(*s);
}

// Opens ws://127.0.0.1:port/path, sends one command and returns the answer.
std::string ask(uint16_t port, const std::string& path, std::string_view command, std::string& error) {
  // Stays empty when the connection does not open, so the caller has to look at `error` before
  // judging the answer.
  std::string answer;
  run([&]() -> asio::awaitable<void> {
    auto s = co_await open(fmt::format("ws://127.0.0.1:{}{}", port, path), error);
    if (!s) co_return;
    (void)co_await s->send_bytes(bytes_of(command));
    answer = co_await next_text(*s);
  });
  return answer;
}

// Fixture that gives each test a known start: a temporary HOME, fake trust roots, empty TLS caches
// and no proxy setting. The caches and the settings are reached through static calls, so what one
// test leaves there would be seen by the next. The fallback option is not reset here; a test that
// depends on it sets it itself.
class WebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
    tls::reset_tls_caches();
    // The shared pointer is kept so that a test can add root certificates after the source is
    // installed, as the real-proxy test does with its CA.
    trust_ = std::make_shared<sys::FakeTrustRoots>();
    roots_.emplace(sys::trust_roots(), trust_);
    // WsStream::connect reads this setting, so it must be empty for direct connections. Clearing
    // it here also covers a proxy test that returned early from a failed ASSERT and missed its own
    // reset.
    ASSERT_TRUE(config::Config::set_socks(std::nullopt).ok());
  }
  void TearDown() override { tls::reset_tls_caches(); }
  static void option(const char* value) {
    ASSERT_TRUE(config::Config::set_option("allow-insecure-tls-fallback", value).ok());
  }
  // Warning and error lines of the WebSocket module.
  static std::vector<std::string> logged(const log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines())
      if (line.target == "pvk_common::websocket" && line.level <= log::Level::Warn) out.push_back(line.message);
    return out;
  }

  // Declared before env_, whose initializer uses its path. Destruction runs in reverse, so the
  // guard goes before the directory that HOME names.
  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
  std::shared_ptr<sys::FakeTrustRoots> trust_;
  std::optional<sys::ScopedSource<sys::TrustRootSource>> roots_;
};

// The server answers the command "headers" with the request headers it received, one per line.
// That lets the test compare the whole set, so an additional header fails it just as a missing one
// does.
TEST_F(WebSocket, TheUpgradeRequestCarriesExactlyTheNamedHeaders) {
  qx_test::WsServer server;
  ASSERT_TRUE(server.ready());
  std::string error;
  const std::string headers = ask(server.port(), "/ws/id", "headers", error);
  ASSERT_EQ(error, "");
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start < headers.size()) {
    size_t end = headers.find('\n', start);
    // The last line may lack a newline. Its end is then the end of the text, and start moves past
    // the size, which ends the loop.
    if (end == std::string::npos) end = headers.size();
    const std::string line = headers.substr(start, end - start);
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
    start = end + 1;
  }
  std::vector<std::string> names;
  // The map yields its keys in sorted order, so the expected list is alphabetical and does not
  // check the order on the wire.
  for (const auto& [name, value] : fields) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                             "Upgrade"}))
      << headers;
  EXPECT_EQ(fields["Host"], fmt::format("127.0.0.1:{}", server.port()));
  EXPECT_EQ(fields["Connection"], "Upgrade");
  EXPECT_EQ(fields["Upgrade"], "websocket");
  EXPECT_EQ(fields["Sec-WebSocket-Version"], "13");
  // The WebSocket standard asks for a 16-byte nonce in base64. Text that does not decode becomes
  // an empty vector, so it fails as 0 against 16 instead of ending the test with an exception.
  EXPECT_EQ(password_security::base64_decode(fields["Sec-WebSocket-Key"]).value_or(std::vector<uint8_t>()).size(), 16u);
}

// One connection goes through every message rule in turn, so each expected entry also shows that
// the step before left the stream usable. Each send is paired with one read; a surplus or missing
// frame would shift all the entries after it.
TEST_F(WebSocket, MessagesTextControlFramesKeysAndClose) {
  qx_test::WsServer server;
  ASSERT_TRUE(server.ready());
  std::string error;
  std::vector<std::string> seen;
  run([&]() -> asio::awaitable<void> {
    auto s = co_await open(fmt::format("ws://127.0.0.1:{}/ws/relay", server.port()), error);
    if (!s) co_return;
    EXPECT_EQ(s->transport(), Transport::Tcp);
    EXPECT_EQ(s->local_addr().ip, "127.0.0.1");
    (void)co_await s->send_bytes(bytes_of("hello"));
    seen.push_back(co_await next_text(*s));  // binary echo
    (void)co_await s->send_bytes(bytes_of("text:before keys"));
    seen.push_back(co_await next_text(*s));  // text before keys is a frame
    (void)co_await s->send_bytes(bytes_of("ping"));
    seen.push_back(co_await next_text(*s));  // the ping is skipped
    (void)co_await s->send_bytes(bytes_of("pong"));
    seen.push_back(co_await next_text(*s));  // so is the pong
    // The text answer arrives after the keys are in: an error, and the stream goes on.
    (void)co_await s->send_bytes(bytes_of("text:after keys"));
    pvk_common::tcp::Key secret{};
    secret.fill(7);
    // The keys go in after the command was sent but before its answer is read. Reading first would
    // return the text as an ordinary frame, as "before keys" did. The server only echoes, so the
    // client must be able to open what it sealed itself, which is why a single key is used.
    s->set_keys(pvk_common::tcp::SessionKeys::single_key(secret));
    seen.push_back(co_await next_text(*s));
    (void)co_await s->send_raw(bytes_of("sealed"));  // echoed sealed, opened again
    seen.push_back(co_await next_text(*s));
    seen.push_back(co_await next_text(*s, 200));  // silence: the end-of-stream result
  });
  ASSERT_EQ(error, "");
  EXPECT_EQ(seen, (std::vector<std::string>{"hello", "before keys", "after-ping", "after-pong",
                                            "error: WebSocket text frame received after encryption was enabled",
                                            "sealed", "<end>"}));
  // A close message ends the stream.
  EXPECT_EQ(ask(server.port(), "/", "close", error), "<end>");
}

// The frame, "<end>", or the error's text.
std::string text_of(const Result<std::optional<Bytes>>& frame) {
  // Error first, then emptiness: the optional inside may be looked at only when the Result holds a
  // value. This is next_text's mapping for a result already in hand, such as one from
  // stream::Stream.
  if (!frame) return "error: " + frame.error().message();
  if (!*frame) return "<end>";
  return std::string((*frame)->view());
}

// Covers reads given up through the stream's own time-out, through Stream's, and through an
// outside deadline that abandons the read. After each, a message is sent and must arrive whole,
// once and in order.
TEST_F(WebSocket, ReadTimeOutsLeaveTheStreamUsableLoseNothingAndLogNothing) {
  qx_test::WsServer server;
  ASSERT_TRUE(server.ready());
  std::string error;
  std::vector<std::string> seen;
  log::Capture capture;
  run([&]() -> asio::awaitable<void> {
    auto s = co_await open(fmt::format("ws://127.0.0.1:{}/ws/id", server.port()), error);
    if (!s) co_return;
    // A silent peer: each time-out reads as the end of the stream.
    for (int i = 0; i < 3; ++i) seen.push_back(co_await next_text(*s, 20));
    (void)co_await s->send_bytes(bytes_of("sent after the time-outs"));
    seen.push_back(co_await next_text(*s));
    // Given up at once while the echo is on its way: it comes exactly once,
    // from this read or the next.
    (void)co_await s->send_bytes(bytes_of("in flight"));
    // With a limit of 0 both outcomes are correct: the echo is already there, or the read gives up
    // and the next one must deliver it. Folding them into one entry keeps the expected list
    // independent of timing.
    std::string got = co_await next_text(*s, 0);
    if (got == "<end>") got = co_await next_text(*s);
    seen.push_back(got);
    // A short read that must find nothing, which shows that the echo was not delivered a second
    // time.
    seen.push_back(co_await next_text(*s, 20));

    // The same through Stream: its own time-out, and a caller bounding a read
    // with a deadline of its own (as the rendezvous handshake does).
    stream::Stream st(std::move(*s));
    seen.push_back(text_of(co_await st.next_timeout(20)));
    auto read = st.next();
    // Here the deadline belongs to the caller: the read has no limit of its own and is dropped
    // from outside after 20 ms. The result is empty when the deadline wins. The message sent next
    // must still reach the following read, so the abandoned one may not swallow it.
    auto bounded = co_await proxy::within(20, std::move(read));
    seen.push_back(bounded ? "read" : "timed out");
    (void)co_await st.ws()->send_bytes(bytes_of("through the stream"));
    seen.push_back(text_of(co_await st.next_timeout(qx_test::scaled_ms(3000))));
  });
  ASSERT_EQ(error, "");
  EXPECT_EQ(seen, (std::vector<std::string>{"<end>", "<end>", "<end>", "sent after the time-outs", "in flight", "<end>",
                                            "<end>", "timed out", "through the stream"}));
  // A time-out is an ordinary outcome for a read, so nothing may reach the error level.
  EXPECT_EQ(capture.find("", log::Level::Error), std::vector<std::string>{});
}

TEST_F(WebSocket, ThePeersCloseOrDroppedConnectionIsTheEndOfTheStreamOnWsAndWss) {
  const auto& certs = qx_test::test_certificates();
  qx_test::WsServer plain;
  qx_test::WsServer secure(certs.path("bad.pem"), certs.path("bad.key"));
  ASSERT_TRUE(plain.ready() && secure.ready());
  option("Y");
  const std::string ws = fmt::format("ws://127.0.0.1:{}/ws/id", plain.port());
  const std::string wss = fmt::format("wss://127.0.0.1:{}/ws/id", secure.port());
  // The secure server uses the bad certificate. Remembering built-in TLS with acceptance lets the
  // first attempt succeed, so the test looks at how the stream ends and not at the fallback chain.
  tls::upsert_tls_cache(wss, TlsType::BuiltinTls, true);
  for (const std::string& url : {ws, wss}) {
    // "close" ends with a close message and "drop" without one. Over TLS a bare disconnect can
    // show up as a truncated stream, a different error from the plain TCP one. All four
    // combinations must still read as the end, with no error line.
    for (const char* command : {"close", "drop"}) {
      SCOPED_TRACE(url + " " + command);
      std::string error;
      std::vector<std::string> seen;
      log::Capture capture;
      run([&]() -> asio::awaitable<void> {
        auto s = co_await open(url, error);
        if (!s) co_return;
        (void)co_await s->send_bytes(bytes_of(command));
        // The end, and again the end for every later read.
        for (int i = 0; i < 3; ++i) seen.push_back(co_await next_text(*s));
      });
      ASSERT_EQ(error, "");
      EXPECT_EQ(seen, (std::vector<std::string>{"<end>", "<end>", "<end>"}));
      // placeholder
      EXPECT_EQ(capture.find("", log::Level::Error), std::vector<std::string>{});
    }
  }
}

TEST_F(WebSocket, RefusedUpgradesGiveTheFinalTexts) {
  qx_test::WsServer server;
  ASSERT_TRUE(server.ready());
  // Only status 101 completes an upgrade, so even 200 OK is a refusal. The caller gets the worded
  // text in `want`, with a hint of its own for 301, while the log line carries the short form in
  // `logged`.
  struct Case {
    const char* path;
    std::string want;
    std::string logged;
  } cases[] = {
      {"/redirect",
       "WebSocket connection failed (HTTP error: 301 Moved Permanently). The server may not support WebSocket.",
       "Http(301)"},
      {"/missing", "WebSocket error: HTTP error: 404 Not Found", "Http(404)"},
      {"/plain", "WebSocket error: HTTP error: 200 OK", "Http(200)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = fmt::format("ws://127.0.0.1:{}{}", server.port(), c.path);
    log::Capture capture;
    std::string error;
    run([&]() -> asio::awaitable<void> { (void)co_await open(url, error); });
    EXPECT_EQ(error, c.want);
    // "ws://": one attempt, no warning, the final line with Plain.
    EXPECT_EQ(logged(capture),
              std::vector<std::string>{fmt::format("WebSocket connection failed with tls_type Plain: {}, {}", url,
                                                   c.logged)});
  }
}

// Each row gives the option and what the cache remembers, then the attempts, the warnings and the
// cache expected afterwards. Every fallback logs one warning, so warnings are one fewer than
// attempts: four attempts on the 404 path give three. A working combination is remembered, a
// failed chain stores nothing, and a time-out leaves the remembered entry as it was.
TEST_F(WebSocket, TlsFallbackChains) {
  const auto& certs = qx_test::test_certificates();
  qx_test::WsServer bad(certs.path("bad.pem"), certs.path("bad.key"));
  ASSERT_TRUE(bad.ready());
  using Record = std::optional<std::pair<TlsType, bool>>;
  struct Case {
    const char* what;
    const char* option;
    const char* path;
    Record cached;
    std::string want;  // "" for success, else the start of the error
    int attempts;
    Record after;
    size_t warnings;
  } cases[] = {
      {"N: built-in, then native; both refuse", "N", "/ws/id", {}, "WebSocket error: TLS error: ", 2, {}, 1},
      {"Y: built-in, then built-in accepting invalid", "Y", "/ws/id", {}, "", 2, std::pair{TlsType::BuiltinTls, true},
       1},
      {"remembered: one attempt", "Y", "/ws/id", std::pair{TlsType::BuiltinTls, true}, "", 1,
       std::pair{TlsType::BuiltinTls, true}, 0},
      {"Y and a 404 everywhere: four attempts", "Y", "/missing", {}, "WebSocket error: HTTP error: 404 Not Found", 4,
       {}, 3},
      {"a time-out on the first attempt ends the chain", "Y", "/slow", std::pair{TlsType::BuiltinTls, true},
       "deadline has elapsed", 1, std::pair{TlsType::BuiltinTls, true}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tls::reset_tls_caches();
    option(c.option);
    // The URL names the relay's port, so every attempt passes through it and is counted before
    // reaching the TLS server. A new relay for each row starts the count at zero.
    qx_test::CountingRelay relay(bad.port());
    const std::string url = fmt::format("wss://127.0.0.1:{}{}", relay.port(), c.path);
    // Must come after the reset above and before the connect, which takes its first TLS type and
    // accept value from this entry.
    if (c.cached) tls::upsert_tls_cache(url, c.cached->first, c.cached->second);
    log::Capture capture;
    std::string error;
    bool opened = false;
    run([&]() -> asio::awaitable<void> {
      auto s = co_await open(url, error, qx_test::scaled_ms(3000));
      opened = s.has_value();
      if (s) {
        EXPECT_EQ(s->transport(), Transport::Tls);
      }
    });
    if (c.want.empty()) {
      EXPECT_TRUE(opened) << error;
    } else {
      EXPECT_EQ(error.substr(0, c.want.size()), c.want) << error;
    }
    EXPECT_EQ(relay.accepted(c.attempts), c.attempts);
    auto type = tls::tls_type_cache().get(tls::host_key_of_url(url));
    auto accept = tls::accept_invalid_cert_cache().get(tls::host_key_of_url(url));
    // The type and the accept value live in two caches under the same host key. They count as a
    // record only when both are present; otherwise the result is compared as nothing remembered.
    EXPECT_EQ(type && accept ? Record(std::pair{*type, *accept}) : Record(), c.after);
    EXPECT_EQ(capture.find("", log::Level::Warn).size(), c.warnings);
  }
}

// The option is "Y" so that the lack of further attempts follows from the scheme and not from a
// setting that forbids them. The relay only has to show that no connection was made.
TEST_F(WebSocket, AnUnsupportedSchemeEndsTheConnectAtOnce) {
  option("Y");
  qx_test::CountingRelay relay(0);
  const std::string url = fmt::format("ftp://127.0.0.1:{}/ws/id", relay.port());
  log::Capture capture;
  std::string error;
  run([&]() -> asio::awaitable<void> { (void)co_await open(url, error); });
  EXPECT_EQ(error, "URL error: URL scheme not supported");
  EXPECT_EQ(relay.accepted(0), 0);
  EXPECT_TRUE(logged(capture).empty());  // no fallback, no final error line
  EXPECT_FALSE(tls::get_cached_tls_type(url).has_value());
}

// Accepts one connection into `s` and reads its request head ("" on failure).
asio::awaitable<std::string> accept_head(tcp::acceptor& acceptor, tcp::socket& s) {
  // as_tuple returns the error code as a value instead of throwing, so a failed accept becomes the
  // empty head that callers check for.
  auto [aec] = co_await acceptor.async_accept(s, asio::as_tuple(asio::use_awaitable));
  if (aec) co_return "";
  asio::streambuf head;
  auto [rec, n] = co_await asio::async_read_until(s, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  if (rec) co_return "";
  // async_read_until may buffer bytes beyond the blank line. n counts up to and including the
  // delimiter, so the copy stops exactly at the end of the head.
  co_return std::string(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
}

// A proxy that records the CONNECT request line and refuses it with 403.
asio::awaitable<void> refuse_once(tcp::acceptor& acceptor, std::string& request_line) {
  tcp::socket s(acceptor.get_executor());
  const std::string text = co_await accept_head(acceptor, s);
  // placeholder
  if (text.empty()) co_return;
  request_line = text.substr(0, text.find("\r\n"));
  co_await asio::async_write(s, asio::buffer(std::string_view("HTTP/1.1 403 Forbidden\r\n\r\n")),
                             asio::as_tuple(asio::use_awaitable));
}

TEST_F(WebSocket, ThroughAProxyTheTunnelTargetIsTheUrlsHostAndPort) {
  // The tunnel target takes the scheme's default port when the URL has none: 443 for wss, 80 for
  // ws. An IPv6 host keeps its brackets, and a host name goes to the proxy as it stands. The
  // scheme is checked before the proxy is contacted, so the ftp row expects an empty request line.
  struct Case {
    const char* url;
    const char* request_line;  // "" when no connection may be made
    const char* error;
  } cases[] = {
      {"wss://host.example/ws/id", "CONNECT host.example:443 HTTP/1.1", "The HTTP code is not equal 200: 403"},
      {"ws://host.example/ws/relay", "CONNECT host.example:80 HTTP/1.1", "The HTTP code is not equal 200: 403"},
      {"ws://[2001:db8::1]:21118", "CONNECT [2001:db8::1]:21118 HTTP/1.1", "The HTTP code is not equal 200: 403"},
      {"ftp://host.example/x", "", "Invalid WebSocket URL scheme"},
  };
  option("Y");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    asio::io_context io;
    // Port 0 lets the system pick a free port, read back below for the proxy setting. The acceptor
    // listens from here on, so the client may connect before refuse_once has started to accept.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(config::Config::set_socks(config::Socks5Server{
                                              fmt::format("http://127.0.0.1:{}", acceptor.local_endpoint().port()), "", ""})
                    .ok());
    std::string request_line, error;
    log::Capture capture;
    asio::co_spawn(io, refuse_once(acceptor, request_line), pvk_common::log::Detached{});
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          (void)co_await open(c.url, error);
          // In the ftp row no connection reaches the proxy, so refuse_once would wait forever and
          // io.run would not return without this stop.
          io.stop();
        },
        pvk_common::log::Detached{});
    io.run();
    EXPECT_EQ(request_line, c.request_line);
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(logged(capture).empty());  // a proxy error ends the connect without fallback
  }
  ASSERT_TRUE(config::Config::set_socks(std::nullopt).ok());
}

TEST_F(WebSocket, ThroughRealProxiesAndTheWrapRule) {
  for (const char* tool : {"/usr/bin/tinyproxy", "/usr/bin/microsocks", "/usr/bin/stunnel4"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (./dev setup installs it)";
  const auto& certs = qx_test::test_certificates();
  qx_test::WsServer plain;
  qx_test::WsServer secure(certs.path("bad.pem"), certs.path("bad.key"));
  qx_test::Tinyproxy http;
  qx_test::LoopbackDaemon socks([](uint16_t port) {
    return std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
  });
  ASSERT_TRUE(plain.ready() && secure.ready() && http.ready() && socks.ready());
  // Started after the readiness check because it needs the HTTP proxy's port: it takes the TLS
  // connection and passes the content on to that same proxy, which makes the pair an HTTPS proxy.
  qx_test::Stunnel https(http.port(), certs.path("server.pem"), certs.path("server.key"));
  ASSERT_TRUE(https.ready());
  trust_->system.pem = {qx_test::read_file(certs.dir / "ca.pem")};  // the HTTPS proxy's certificate verifies
  option("Y");
  const std::string http_proxy = fmt::format("http://127.0.0.1:{}", http.port());
  const std::string https_proxy = fmt::format("https://127.0.0.1:{}", https.port());
  const std::string socks_proxy = fmt::format("socks5://127.0.0.1:{}", socks.port());
  const std::string bare_socks = fmt::format("127.0.0.1:{}", socks.port());
  const std::string ws = fmt::format("ws://127.0.0.1:{}/ws/id", plain.port());
  const std::string wss = fmt::format("wss://127.0.0.1:{}/ws/id", secure.port());
  const std::string missing = fmt::format("ws://127.0.0.1:{}/missing", plain.port());
  struct Case {
    const char* what;
    std::string proxy;
    std::string url;
    std::optional<TlsType> cached;  // remembered with accept yes
    Transport transport;
    const char* error;
  } cases[] = {
      {"ws through an HTTP proxy: the tunnel as it is", http_proxy, ws, {}, Transport::Tunnel, ""},
      {"wss, native TLS, HTTP proxy: wrapped", http_proxy, wss, TlsType::NativeTls, Transport::TlsOverBoxedTunnel, ""},
      {"wss, built-in TLS, HTTP proxy: not wrapped", http_proxy, wss, TlsType::BuiltinTls, Transport::TlsOverTunnel,
       ""},
      {"wss, native TLS, HTTPS proxy: wrapped, TLS inside TLS", https_proxy, wss, TlsType::NativeTls,
       Transport::TlsOverBoxedTunnel, ""},
      {"wss, native TLS, SOCKS5 proxy: never wrapped", socks_proxy, wss, TlsType::NativeTls, Transport::TlsOverTunnel,
       ""},
      {"wss, native TLS, a proxy text without a scheme: never wrapped", bare_socks, wss, TlsType::NativeTls,
       Transport::TlsOverTunnel, ""},
      {"an upgrade refused behind the proxy is the client's error", http_proxy, missing, {}, Transport::Tunnel,
       "WebSocket error: HTTP error: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tls::reset_tls_caches();
    // Seeding the type with acceptance makes the row's TLS type the one that connects, despite the
    // server's bad certificate. Without it the attempt would start from the default type and the
    // transport would not test the row.
    if (c.cached) tls::upsert_tls_cache(c.url, *c.cached, true);
    ASSERT_TRUE(config::Config::set_socks(config::Socks5Server{c.proxy, "", ""}).ok());
    std::string error, echoed;
    std::optional<Transport> transport;
    run([&]() -> asio::awaitable<void> {
      auto s = co_await open(c.url, error);
      if (!s) co_return;
      transport = s->transport();
      (void)co_await s->send_bytes(bytes_of("through"));
      echoed = co_await next_text(*s);
    });
    EXPECT_EQ(error, c.error);
    // An empty `error` marks a row that must connect. In the refused row there is no stream, so
    // neither transport nor echo is compared.
    if (!*c.error) {
      EXPECT_EQ(transport, c.transport);
      EXPECT_EQ(echoed, "through");
    }
  }
  ASSERT_TRUE(config::Config::set_socks(std::nullopt).ok());
}

// A server that completes the upgrade itself and then either never reads again
// or sends `after` (raw bytes on the wire).
asio::awaitable<void> upgrade_then(tcp::acceptor& acceptor, std::string after) {
  tcp::socket s(acceptor.get_executor());
  const std::string text = co_await accept_head(acceptor, s);
  if (text.empty()) co_return;
  // 19 is the length of "Sec-WebSocket-Key: ", so `at` is where the value begins; the value runs
  // to the next line break.
  const size_t at = text.find("Sec-WebSocket-Key: ") + 19;
  const std::string key = text.substr(at, text.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[SHA_DIGEST_LENGTH];
  // The standard's accept value is the base64 of the SHA-1 over the client's key text followed by
  // this fixed string. The key is used as sent, not decoded, and a wrong digest would make the
  // client refuse the upgrade.
  SHA1(reinterpret_cast<const uint8_t*>(key.data()), key.size(), digest);
  // `after` goes out in the same write as the reply head, so the client may receive its first
  // frame bytes together with the upgrade and has to keep them for the first read.
  const std::string reply = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n{}",
      password_security::base64_encode(digest), after);
  co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  // Held, unread, until the test stops the loop: closed earlier with data
  // unread, the socket would reset the connection, which a client slowed by a
  // loaded machine could see before its own deadline.
  asio::steady_timer hold(acceptor.get_executor(), asio::steady_timer::time_point::max());
  co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
}

TEST_F(WebSocket, SendsAreBoundedAndProtocolErrorsAreLoggedAndReturned) {
  // `after` is a std::string built with an explicit length because its bytes include a zero, which
  // would end a plain C string early. `send_big` picks between testing the send limit and testing
  // the first read.
  struct Case {
    const char* what;
    std::string after;
    bool send_big;
    std::string want;
  } cases[] = {
      // A peer that never reads: the kernel's buffers fill and the send times out.
      {"a stalled peer", "", true, "deadline has elapsed"},
      // Opcode 3 is reserved.
      {"a reserved opcode", std::string("\x83\x00", 2), false, "WebSocket protocol error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string url = fmt::format("ws://127.0.0.1:{}/", acceptor.local_endpoint().port());
    std::string error, got;
    log::Capture capture;
    asio::co_spawn(io, upgrade_then(acceptor, c.after), pvk_common::log::Detached{});
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The connect limit, which also bounds each send: room for the
          // upgrade on a loaded machine (300 ms was too little there).
          auto s = co_await open(url, error);
          if (s) {
            if (c.send_big) {
              // 64 << 20 is 67,108,864 bytes, meant to exceed what the socket buffers on both
              // sides hold, so the send cannot finish while the peer does not read. The vector
              // must live until the send returns, because send_bytes gets only a span.
              std::vector<uint8_t> big(size_t(64) << 20, 'x');
              auto st = co_await s->send_bytes(big);
              got = st ? "sent" : st.error().message();
            } else {
              got = co_await next_text(*s);
              // Removes the 7 characters of "error: " that next_text adds, leaving the message the
              // stream returned. Any other text stays whole and shows up in the failed comparison.
              got = got.substr(0, std::string("error: ").size()) == "error: " ? got.substr(7) : got;
              // After the error, the end of the stream, logged no more.
              EXPECT_EQ(co_await next_text(*s), "<end>");
            }
          }
          // upgrade_then waits on a timer that does not expire, so the loop has to be stopped here
          // for io.run to return.
          io.stop();
        },
        pvk_common::log::Detached{});
    io.run();
    ASSERT_EQ(error, "");
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    if (!c.send_big) {
      // The client's text alone, at error level.
      auto lines = logged(capture);
      // An ASSERT, because the next check reads lines[0]. Exactly one line also shows that the
      // second read, which reported the end, logged nothing more.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ("WebSocket protocol error: " + lines[0], got);
    }
  }
}

}  // namespace
}  // namespace pvk_common::websocket
