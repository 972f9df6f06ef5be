// The CONNECT exchange against a scripted proxy on loopback: what real proxies
// will not do on demand (oversized heads, too many headers, early close, bare
// line feeds, silence) and bytes sent right after the head.
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/proxy_connect.h"
#include "libs/pvk_common/socket_client_tcp.h"
#include "libs/pvk_common/tcp.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>


#include "tests/support/daemons.h"
#include "libs/pvk_common/log/detached.h"

namespace pvk_common::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using qx_test::LoopbackDaemon;
using qx_test::Tinyproxy;

// A proxy that reads the request head, then answers `reply` and, unless
// `keep_open`, closes. It records the request it read.
struct ScriptedProxy {
  explicit ScriptedProxy(asio::io_context& context) : io(context) {}
  asio::io_context& io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string reply;
  bool keep_open = false;
  std::string request;

  uint16_t port() const { return acceptor.local_endpoint().port(); }

  asio::awaitable<void> serve() {
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    std::string buf;
    char chunk[1024];
    while (buf.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buf.append(chunk, n);
    }
    request = buf;
    if (!reply.empty()) co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (keep_open) {
      asio::steady_timer t(io, qx_test::scaled(std::chrono::seconds(5)));  // past the client's deadline
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
};

struct Outcome {
  std::string error;  // display text, empty on success
  std::string after;  // bytes read from the tunnel after the head
};

Outcome exchange(const std::string& reply, bool keep_open = false, uint64_t timeout_ms = qx_test::scaled_ms(3000),
                 std::string* request = nullptr) {
  asio::io_context io;
  ScriptedProxy proxy(io);
  proxy.reply = reply;
  proxy.keep_open = keep_open;
  Outcome out;
  asio::co_spawn(io, proxy.serve(), pvk_common::log::Detached{});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket s(io);
        co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy.port()), asio::use_awaitable);
        Proxy p = std::get<Proxy>(Proxy::from_url("http://127.0.0.1:3128", timeout_ms));
        p.set_auth("user", "pass");
        TargetAddr target = std::pair<std::string, uint16_t>{"rs.example", 21116};
        auto op = http_connect(std::move(s), target, p);
        auto bounded = within(timeout_ms, std::move(op));
        auto r = co_await std::move(bounded);
        if (!r) {
          out.error = deadline_elapsed().message();
        } else if (auto* e = std::get_if<ProxyError>(&*r)) {
          out.error = e->display();
        } else {
          auto& tunnel = *std::get<std::unique_ptr<Tunnel<tcp::socket>>>(*r);
          char buf[64];
          auto [ec, n] = co_await tunnel.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (!ec) out.after.assign(buf, n);
        }
        io.stop();
      },
      pvk_common::log::Detached{});
  io.run();
  if (request) *request = proxy.request;
  return out;
}

TEST(HttpConnect, AgainstAScriptedProxy) {
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 17; ++i) many += fmt::format("X-{}: v\r\n", i);
  many += "\r\n";
  struct Case {
    const char* what;
    std::string reply;
    bool keep_open;
    const char* error;  // empty: success
    const char* after;
  } cases[] = {
      {"200 and bytes after the head", "HTTP/1.1 200 Connection established\r\n\r\nHELLO", true, "", "HELLO"},
      {"HTTP/1.0 with a header", "HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\nX", true, "", "X"},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false, "The HTTP code is not equal 200: 407", ""},
      {"17 headers", many, false, "HTTP parse error: too many headers", ""},
      {"early close", "HTTP/1.1 200 OK\r\n", false, "The end of file is reached", ""},
      {"bare line feeds", "HTTP/1.1 200 OK\n\n", false, "The end of file is reached", ""},
      // The count is the reply read when the limit was passed: it depends on how
      // the bytes arrived, so only its form is checked below.
      {"a head over 4096 bytes", "HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'a') + "\r\n\r\n", true,
       "The maximum response header length is exceeded: ", ""},
      {"silence", "", true, "deadline has elapsed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = exchange(c.reply, c.keep_open, c.reply.empty() ? 300 : 3000);
    const std::string_view limit = "The maximum response header length is exceeded: ";
    if (c.error == limit) {
      ASSERT_EQ(o.error.rfind(limit, 0), 0u) << o.error;
      EXPECT_GT(std::stoul(o.error.substr(limit.size())), kMaxReplyHead) << o.error;
    } else {
      EXPECT_EQ(o.error, c.error);
    }
    EXPECT_EQ(o.after, c.after);
  }
}

TEST(HttpConnect, SendsTheRequestWithCredentialsAndTheNameUnresolved) {
  std::string request;
  exchange("HTTP/1.1 200 OK\r\n\r\n", false, 3000, &request);
  EXPECT_EQ(request,
            "CONNECT rs.example:21116 HTTP/1.1\r\nHost: rs.example:21116\r\n"
            "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
}


// Sends "ping" through a tunnel and returns what comes back.
template <class Stream>
asio::awaitable<std::string> ping(Stream& tunnel) {
  co_await asio::async_write(tunnel, asio::buffer(std::string_view("ping")), asio::use_awaitable);
  char buf[16];
  auto [ec, n] = co_await tunnel.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  co_return ec ? ec.message() : std::string(buf, n);
}

// Through the real proxy to a local echo server: the status, then the tunnel
// carrying bytes both ways.
std::string through_tinyproxy(uint16_t proxy_port, TargetAddr target, std::optional<ProxyAuth> auth,
                              asio::io_context& io, tcp::acceptor& echo) {
  std::string result;
  asio::co_spawn(io, qx_test::echo_once(echo), pvk_common::log::Detached{});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket s(io);
        co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port), asio::use_awaitable);
        Proxy p = std::get<Proxy>(Proxy::from_url(fmt::format("http://127.0.0.1:{}", proxy_port), 5000));
        if (auth) p.set_auth(auth->username, auth->password);
        auto op = http_connect(std::move(s), target, p);
        auto bounded = within(5000, std::move(op));
        auto r = co_await std::move(bounded);
        if (!r) {
          result = "deadline has elapsed";
        } else if (auto* e = std::get_if<ProxyError>(&*r)) {
          result = e->display();
        } else {
          result = co_await ping(*std::get<std::unique_ptr<Tunnel<tcp::socket>>>(*r));
        }
        io.stop();
      },
      pvk_common::log::Detached{});
  io.run();
  return result;
}

TEST(HttpConnect, ThroughARealHttpProxy) {
  if (::access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed (./dev setup installs it)";
  Tinyproxy open_proxy("");
  Tinyproxy auth_proxy("BasicAuth user pass");
  ASSERT_TRUE(open_proxy.ready());
  ASSERT_TRUE(auth_proxy.ready());
  struct Case {
    const char* what;
    const Tinyproxy* proxy;
    bool by_name;
    std::optional<ProxyAuth> auth;
    const char* want;
  } cases[] = {
      {"an address target", &open_proxy, false, std::nullopt, "ping"},
      {"a name the proxy resolves", &open_proxy, true, std::nullopt, "ping"},
      {"credentials required, none given", &auth_proxy, false, std::nullopt, "The HTTP code is not equal 200: 407"},
      {"credentials given", &auth_proxy, false, ProxyAuth{"user", "pass"}, "ping"},
      // tinyproxy answers wrong credentials with 401; any code but 200 fails alike.
      {"wrong credentials", &auth_proxy, false, ProxyAuth{"user", "nope"}, "The HTTP code is not equal 200: 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    tcp::acceptor echo(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t port = echo.local_endpoint().port();
    TargetAddr target = c.by_name ? TargetAddr(std::pair<std::string, uint16_t>{"localhost", port})
                                  : TargetAddr(SocketAddress{"127.0.0.1", false, port});
    EXPECT_EQ(through_tinyproxy(c.proxy->port(), target, c.auth, io, echo), c.want);
  }
}

TEST(HttpConnect, DeadlineIsFixedWhenMadeAndCapped) {
  auto far = deadline_after(std::chrono::steady_clock::now(), UINT64_MAX);
  auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(946'080'000);
  EXPECT_LE(far, cap);
  EXPECT_GT(far, cap - std::chrono::seconds(60));
}

// On an io_context run by two threads, the deadline's side of the race waits
// while the operation runs: an operation that has suspended once and then
// runs on without suspending, past its deadline, sees no cancellation and
// finishes first. Were the two sides to run at once, the expired timer would
// cancel the operation from the other thread while it runs.
TEST(Within, TheDeadlineDoesNotRunBesideTheOperationOnSeveralThreads) {
  asio::io_context io(2);
  auto work = asio::make_work_guard(io);
  std::thread first([&] { io.run(); });
  std::thread second([&] { io.run(); });
  const auto busy = std::chrono::milliseconds(qx_test::scaled_ms(200));
  auto op = [busy]() -> asio::awaitable<bool> {
    co_await asio::post(asio::use_awaitable);  // the timer's side starts meanwhile
    auto state = co_await asio::this_coro::cancellation_state;
    const auto until = std::chrono::steady_clock::now() + busy;
    while (std::chrono::steady_clock::now() < until) {
      if (state.cancelled() != asio::cancellation_type::none) co_return false;
    }
    co_return true;
  };
  auto result = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::optional<bool>> {
        auto bounded = within(0, op());
        co_return co_await std::move(bounded);
      },
      asio::use_future);
  const auto status = result.wait_for(busy + std::chrono::milliseconds(qx_test::scaled_ms(5000)));
  work.reset();
  first.join();
  second.join();
  ASSERT_EQ(status, std::future_status::ready);
  EXPECT_EQ(result.get(), std::optional<bool>(true));
}

// A caller cancelled just as its race ends, who then goes on at once to its
// next operation (which replaces what its cancellation slot held), over and
// over on two threads: the cancellation must never reach the race through
// what the caller has already let go of.
TEST(Within, ACallerCancelledAsItsRaceEndsGoesOnSafely) {
  asio::io_context io(2);
  auto work = asio::make_work_guard(io);
  std::thread first([&] { io.run(); });
  std::thread second([&] { io.run(); });
  for (int i = 0; i < 20000; ++i) {
    auto strand = asio::make_strand(io);
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::promise<void> done;
    asio::co_spawn(
        strand,
        []() -> asio::awaitable<void> {
          auto op = []() -> asio::awaitable<int> {
            co_await asio::post(asio::use_awaitable);
            co_return 1;
          }();
          auto bounded = within(60000, std::move(op));
          co_await std::move(bounded);
          // The next operations take over the cancellation slot.
          co_await asio::post(asio::use_awaitable);
          co_await asio::post(asio::use_awaitable);
        },
        asio::bind_cancellation_slot(signal->slot(), [&done](std::exception_ptr) { done.set_value(); }));
    // Emitted on the caller's strand, as a cancellation slot requires.
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::all); });
    auto ended = done.get_future();
    ASSERT_EQ(ended.wait_for(std::chrono::milliseconds(qx_test::scaled_ms(5000))), std::future_status::ready) << i;
  }
  work.reset();
  first.join();
  second.join();
}

}  // namespace
}  // namespace pvk_common::proxy

namespace pvk_common::proxy {
namespace {

// microsocks, with or without a user.
LoopbackDaemon microsocks(std::optional<ProxyAuth> auth) {
  return LoopbackDaemon([&](uint16_t port) {
    std::vector<std::string> args = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (auth) args.insert(args.end(), {"-u", auth->username, "-P", auth->password});
    return args;
  });
}

// Through the SOCKS5 proxy to a local echo server; the echoed bytes or the error.
std::string through_socks(uint16_t proxy_port, TargetAddr target, std::optional<ProxyAuth> auth,
                          const std::string& listen_on) {
  asio::io_context io;
  tcp::acceptor echo(io, tcp::endpoint(asio::ip::make_address(listen_on), 0));
  const uint16_t port = echo.local_endpoint().port();
  if (auto* ip = std::get_if<SocketAddress>(&target)) ip->port = port;
  if (auto* named = std::get_if<std::pair<std::string, uint16_t>>(&target)) named->second = port;
  std::string result;
  asio::co_spawn(io, qx_test::echo_once(echo), pvk_common::log::Detached{});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket s(io);
        co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port), asio::use_awaitable);
        auto op = socks5_connect(std::move(s), target, auth);
        auto bounded = within(5000, std::move(op));
        auto r = co_await std::move(bounded);
        if (!r) {
          result = "deadline has elapsed";
        } else if (!r->ok()) {
          result = r->error().message();
        } else {
          result = co_await ping((*r)->stream);
        }
        io.stop();
      },
      pvk_common::log::Detached{});
  io.run();
  return result;
}

TEST(Socks5Connect, ThroughARealSocks5Proxy) {
  if (::access("/usr/bin/microsocks", X_OK) != 0) GTEST_SKIP() << "microsocks is not installed (./dev setup installs it)";
  LoopbackDaemon open_proxy = microsocks(std::nullopt);
  LoopbackDaemon auth_proxy = microsocks(ProxyAuth{"user", "pass"});
  ASSERT_TRUE(open_proxy.ready());
  ASSERT_TRUE(auth_proxy.ready());
  const uint16_t open = open_proxy.port(), with_auth = auth_proxy.port();
  // dante, a second, independently written server (no user database here, so
  // without authentication).
  std::optional<qx_test::Dante> dante;
  if (::access("/usr/sbin/danted", X_OK) == 0) dante.emplace();
  const uint16_t second = dante && dante->ready() ? dante->port() : 0;
  EXPECT_TRUE(second) << "dante-server is not installed or did not start (./dev setup installs it)";
  using Named = std::pair<std::string, uint16_t>;
  const SocketAddress v4{"127.0.0.1", false, 0};
  struct Case {
    const char* what;
    uint16_t proxy_port;
    TargetAddr target;
    std::string listen_on;
    std::optional<ProxyAuth> auth;
    bool ok;
  } cases[] = {
      {"IPv4 target", open, v4, "127.0.0.1", std::nullopt, true},
      {"IPv6 target", open, SocketAddress{"::1", true, 0}, "::1", std::nullopt, true},
      {"domain target", open, Named{"localhost", 0}, "127.0.0.1", std::nullopt, true},
      {"credentials offered to an open proxy", open, v4, "127.0.0.1", ProxyAuth{"user", "pass"}, true},
      {"with user and password", with_auth, v4, "127.0.0.1", ProxyAuth{"user", "pass"}, true},
      {"wrong password", with_auth, v4, "127.0.0.1", ProxyAuth{"user", "nope"}, false},
      {"no credentials for a proxy that wants them", with_auth, v4, "127.0.0.1", std::nullopt, false},
      {"dante: IPv4 target", second, v4, "127.0.0.1", std::nullopt, true},
      {"dante: IPv6 target", second, SocketAddress{"::1", true, 0}, "::1", std::nullopt, true},
      {"dante: domain target", second, Named{"localhost", 0}, "127.0.0.1", std::nullopt, true},
      {"dante: credentials offered, none asked", second, v4, "127.0.0.1", ProxyAuth{"user", "pass"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.proxy_port == 0) continue;
    const std::string got = through_socks(c.proxy_port, c.target, c.auth, c.listen_on);
    if (c.ok) {
      EXPECT_EQ(got, "ping");
    } else {
      EXPECT_NE(got, "ping");
      EXPECT_FALSE(got.empty());
    }
  }
}

// A framed stream through the proxy of a setting to a framed echo peer: the
// echoed frame, or the error's text.
std::string framed_through(const config::Socks5Server& setting, const std::string& target_host) {
  asio::io_context io;
  tcp::acceptor echo(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string target = fmt::format("{}:{}", target_host, echo.local_endpoint().port());
  std::string result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [aec, peer] = co_await echo.async_accept(asio::as_tuple(asio::use_awaitable));
        if (aec) co_return;
        const SocketAddress here = pvk_common::tcp::from_endpoint(peer.local_endpoint());
        pvk_common::tcp::FramedStream framed(std::make_unique<pvk_common::tcp::DuplexOf<tcp::socket>>(std::move(peer)),
                                             here);
        auto frame = co_await framed.next();
        if (frame.ok() && *frame) (void)co_await framed.send_bytes((*frame)->span());
      },
      pvk_common::log::Detached{});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto op = pvk_common::tcp::FramedStream::connect_through_proxy(target, std::nullopt, setting, 3000);
        auto stream = co_await std::move(op);
        if (!stream.ok()) {
          result = stream.error().message();
        } else {
          const std::string_view hello = "hello through the proxy";
          (void)co_await stream->send_bytes({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()});
          auto back = co_await stream->next_timeout(3000);
          result = back.ok() && *back ? std::string((*back)->view()) : "no echo";
        }
        io.stop();
      },
      pvk_common::log::Detached{});
  io.run();
  return result;
}

TEST(ConnectThroughProxy, FramedStreamsThroughRealProxies) {
  if (::access("/usr/bin/tinyproxy", X_OK) != 0 || ::access("/usr/bin/microsocks", X_OK) != 0)
    GTEST_SKIP() << "tinyproxy and microsocks are not installed (./dev setup installs them)";
  Tinyproxy http("BasicAuth user pass");
  LoopbackDaemon socks = microsocks(ProxyAuth{"user", "pass"});
  ASSERT_TRUE(http.ready());
  ASSERT_TRUE(socks.ready());
  const std::string http_url = fmt::format("http://127.0.0.1:{}", http.port());
  const std::string socks_url = fmt::format("socks5://127.0.0.1:{}", socks.port());
  const std::string ok = "hello through the proxy";
  // The trace lines of the tunnel's set-up, in order.
  const std::vector<std::string> via_http = {"Connect to proxy server", "Resolving socket address",
                                             fmt::format("Connect to remote http proxy server: 127.0.0.1:{}", http.port())};
  const std::vector<std::string> via_socks = {
      "Connect to proxy server", "Resolving socket address",
      fmt::format("Connect to remote socket5 proxy server: 127.0.0.1:{}", socks.port())};
  struct Case {
    const char* what;
    config::Socks5Server setting;
    std::string target_host;
    std::string want;
    std::vector<std::string> trace;
  } cases[] = {
      {"HTTP proxy, the setting's credentials", {http_url, "user", "pass"}, "127.0.0.1", ok, via_http},
      {"HTTP proxy, a name it resolves", {http_url, "user", "pass"}, "localhost", ok, via_http},
      {"HTTP proxy, no credentials", {http_url, "", ""}, "127.0.0.1", "The HTTP code is not equal 200: 407", via_http},
      // The URL's credentials stay unless the setting has both a user and a password.
      {"HTTP proxy, the URL's credentials", {fmt::format("http://user:pass@127.0.0.1:{}", http.port()), "user", ""},
       "127.0.0.1", ok, via_http},
      {"SOCKS5 proxy, the setting's credentials", {socks_url, "user", "pass"}, "127.0.0.1", ok, via_socks},
      {"SOCKS5 proxy as a bare address", {fmt::format("127.0.0.1:{}", socks.port()), "user", "pass"}, "localhost", ok,
       via_socks},
      {"an overlong target", {socks_url, "user", "pass"}, std::string(256, 'h'), "Target parse error: overlong domain",
       {"Connect to proxy server", "Resolving socket address"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::Capture capture;
    EXPECT_EQ(framed_through(c.setting, c.target_host), c.want);
    std::vector<std::string> trace;
    for (const auto& line : capture.lines())
      if (line.target == "pvk_common::proxy" && line.level == log::Level::Trace) trace.push_back(line.message);
    EXPECT_EQ(trace, c.trace);
  }
}

// Connects with the socket client: "connected", or the error's text.
std::string reach(const std::string& target) {
  asio::io_context io;
  std::string result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto op = socket_client::connect_tcp_local(target, std::nullopt, 3000);
        auto s = co_await std::move(op);
        result = s.ok() ? "connected" : s.error().message();
      },
      pvk_common::log::Detached{});
  io.run();
  return result;
}

// The socket client follows the proxy setting: directly without one, through
// the proxy with one.
TEST(ConnectThroughProxy, SocketClientFollowsTheProxySetting) {
  if (::access("/usr/bin/microsocks", X_OK) != 0) GTEST_SKIP() << "microsocks is not installed";
  qx_test::TempDir home;
  qx_test::EnvGuard env("HOME", home.path().string());
  LoopbackDaemon socks = microsocks(std::nullopt);
  ASSERT_TRUE(socks.ready());
  // Nothing listens on the target's port.
  uint16_t closed = 0;
  {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = probe.local_endpoint().port();
  }
  const std::string target = fmt::format("127.0.0.1:{}", closed);
  ASSERT_TRUE(config::Config::set_socks(std::nullopt).ok());
  EXPECT_EQ(reach(target), fmt::format("Failed to connect to {}", target));
  // Through the proxy the failure is the proxy's answer, and a name without a
  // port is refused before any connection.
  ASSERT_TRUE(config::Config::set_socks(config::Socks5Server{fmt::format("socks5://127.0.0.1:{}", socks.port()), "", ""}).ok());
  EXPECT_EQ(reach(target), "SOCKS5 proxy: connection refused");
  EXPECT_EQ(reach("example.invalid"), "Target parse error: invalid address format");
  ASSERT_TRUE(config::Config::set_socks(std::nullopt).ok());
}

// A target is read alike directly and through every kind of proxy: a port
// written with a leading "+" is accepted, a port out of range refused.
TEST(ConnectThroughProxy, OneReadingOfTheTargetDirectlyAndThroughProxies) {
  for (const char* tool : {"/usr/bin/microsocks", "/usr/bin/tinyproxy"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  qx_test::TempDir home;
  qx_test::EnvGuard env("HOME", home.path().string());
  LoopbackDaemon socks = microsocks(std::nullopt);
  qx_test::Tinyproxy http;
  ASSERT_TRUE(socks.ready() && http.ready());
  // A listening socket completes connections without accepting them.
  asio::io_context lio;
  tcp::acceptor listening(lio, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = listening.local_endpoint().port();
  const std::optional<config::Socks5Server> paths[] = {
      std::nullopt,
      config::Socks5Server{fmt::format("socks5://127.0.0.1:{}", socks.port()), "", ""},
      config::Socks5Server{fmt::format("http://127.0.0.1:{}", http.port()), "", ""},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path ? path->proxy : "direct");
    ASSERT_TRUE(config::Config::set_socks(path).ok());
    EXPECT_EQ(reach(fmt::format("127.0.0.1:+{}", port)), "connected");
    EXPECT_EQ(reach(fmt::format("localhost:+{}", port)), "connected");
    EXPECT_EQ(reach("localhost:+65536"), "Target parse error: invalid address format");
    EXPECT_EQ(reach("localhost:++1"), "Target parse error: invalid address format");
  }
  ASSERT_TRUE(config::Config::set_socks(std::nullopt).ok());
}

TEST(Socks5Connect, RefusedBeforeAnythingIsSent) {
  struct Case {
    TargetAddr target;
    std::optional<ProxyAuth> auth;
    const char* error;
  } cases[] = {
      {SocketAddress{"127.0.0.1", false, 1}, ProxyAuth{std::string(256, 'u'), "p"},
       "username length should between 1 to 255"},
      {SocketAddress{"127.0.0.1", false, 1}, ProxyAuth{"u", ""}, "password length should between 1 to 255"},
      {std::pair<std::string, uint16_t>{std::string(256, 'h'), 1}, std::nullopt, "overlong domain"},
      {SocketAddress{"not an address", false, 1}, std::nullopt, "invalid address format"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    // A listener that never answers: any byte sent would sit in its queue.
    tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::string error;
    size_t queued = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          tcp::socket s(io);
          co_await s.async_connect(silent.local_endpoint(), asio::use_awaitable);
          auto op = socks5_connect(std::move(s), c.target, c.auth);
          auto r = co_await std::move(op);
          error = r.ok() ? "connected" : r.error().message();
          tcp::socket peer = silent.accept();
          queued = peer.available();
        },
        pvk_common::log::Detached{});
    io.run();
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(queued, 0u) << "nothing was sent";
  }
}

}  // namespace
}  // namespace pvk_common::proxy
