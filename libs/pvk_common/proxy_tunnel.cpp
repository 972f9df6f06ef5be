#include "libs/pvk_common/proxy_tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include "libs/pvk_common/base/secret.h"
#include "libs/pvk_common/framed_asio.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/proxy_connect.h"
#include "libs/pvk_common/tls.h"

namespace pvk_common::proxy {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "pvk_common::proxy";
}  // namespace

Result<Proxy> proxy_of_setting(config::Socks5Server setting, uint64_t timeout_ms) {
  auto parsed = Proxy::from_url(setting.proxy, timeout_ms);
  if (auto* e = std::get_if<ProxyError>(&parsed)) {
    wipe(setting.password);
    return e->to_error();
  }
  Proxy p = std::get<Proxy>(std::move(parsed));
  if (!setting.username.empty() && !setting.password.empty())
    p.set_auth(std::move(setting.username), std::move(setting.password));
  wipe(setting.password);
  return p;
}

asio::awaitable<ProxyResult<SocketAddress>> resolve_address(const Proxy& p) {
  QX_TRACE(kTarget, "Resolving socket address");
  if (p.scheme.kind == ProxyScheme::Kind::Socks5) co_return p.scheme.address;
  auto hp = p.host_and_port();
  if (auto* e = std::get_if<ProxyError>(&hp)) co_return std::move(*e);
  // (No structured bindings across co_await: g++ 12 mishandles them.)
  const std::string host = std::get<std::pair<std::string, uint16_t>>(hp).first;
  const uint16_t port = std::get<std::pair<std::string, uint16_t>>(hp).second;
  if (auto ip = parse_ip(host, port)) co_return *ip;
  // The lookup runs on the resolver's own thread, never on the runtime's.
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, found] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ProxyError::io(bytes_codec::error_from_asio(ec));
  if (found.empty()) co_return ProxyError::text(ProxyError::Kind::AddressResolutionFailed, host);
  co_return pvk_common::tcp::from_endpoint(found.begin()->endpoint());
}

asio::awaitable<Result<Socket>> connect_proxy_server(const Proxy& p, SocketAddress local,
                                                     SocketAddress proxy_address) {
  auto s = pvk_common::tcp::new_socket(co_await asio::this_coro::executor, local);
  if (!s) co_return std::move(s).error();
  if (Status st = co_await pvk_common::tcp::connect_socket(*s, proxy_address, p.timeout_ms); !st) co_return std::move(st).error();
  boost::system::error_code ec;
  s->set_option(asio::ip::tcp::no_delay(true), ec);  // a failure is ignored
  co_return std::move(*s);
}

asio::awaitable<Result<ProxyTunnel>> connect(const Proxy& p, std::string target, std::optional<SocketAddress> local) {
  QX_TRACE(kTarget, "Connect to proxy server");
  auto resolved = co_await resolve_address(p);
  if (auto* e = std::get_if<ProxyError>(&resolved)) co_return e->to_error();
  const SocketAddress address = std::get<SocketAddress>(resolved);
  auto parsed = parse_target(target);
  if (auto* e = std::get_if<ProxyError>(&parsed)) co_return e->to_error();
  TargetAddr to = std::get<TargetAddr>(std::move(parsed));
  const SocketAddress from = local ? *local : SocketAddress{address.v6 ? "::" : "0.0.0.0", address.v6, 0};

  auto s = co_await connect_proxy_server(p, from, address);
  if (!s) co_return std::move(s).error();
  boost::system::error_code ec;
  const SocketAddress here = pvk_common::tcp::from_endpoint(s->local_endpoint(ec));
  if (ec) co_return bytes_codec::error_from_asio(ec);

  switch (p.scheme.kind) {
    case ProxyScheme::Kind::Http: {
      QX_TRACE(kTarget, "Connect to remote http proxy server: {}", address.to_string());
      auto exchange = http_connect(std::move(*s), to, p);
      auto r = co_await within(p.timeout_ms, std::move(exchange));
      if (!r) co_return deadline_elapsed();
      if (auto* e = std::get_if<ProxyError>(&*r)) co_return e->to_error();
      auto tunnel = std::get<std::unique_ptr<Tunnel<Socket>>>(std::move(*r));
      co_return ProxyTunnel{std::make_unique<pvk_common::tcp::DuplexOf<Tunnel<Socket>>>(std::move(*tunnel)), here};
    }
    case ProxyScheme::Kind::Https: {
      QX_TRACE(kTarget, "Connect to remote https proxy server: {}", address.to_string());
      auto text = p.address_text();
      if (auto* e = std::get_if<ProxyError>(&text)) co_return e->to_error();
      std::string cache_url = fmt::format("https://{}", std::get<std::string>(text));
      const std::optional<tls::TlsType> type = tls::get_cached_tls_type(cache_url);
      const std::optional<bool> accept = tls::get_cached_tls_accept_invalid_cert(cache_url);
      if (type == tls::TlsType::Plain) co_return Error("Unreachable, TlsType::Plain in HTTPS proxy");
      Result<Boxed> tunnel = Error("");
      if (type == tls::TlsType::NativeTls) {
        auto op = connect_https_platform_tls(p, std::move(cache_url), std::move(*s), to, accept);
        tunnel = co_await std::move(op);
      } else {
        HttpsAttempt attempt{&p, std::move(cache_url), from, address, to, type.has_value(), accept, accept};
        std::optional<Socket> connection(std::move(*s));
        auto op = connect_https(std::move(attempt), std::move(connection));
        tunnel = co_await std::move(op);
      }
      if (!tunnel) co_return std::move(tunnel).error();
      co_return ProxyTunnel{std::move(*tunnel), here};
    }
    case ProxyScheme::Kind::Socks5: {
      QX_TRACE(kTarget, "Connect to remote socket5 proxy server: {}", address.to_string());
      auto handshake = socks5_connect(std::move(*s), to, p.scheme.auth);
      auto r = co_await within(p.timeout_ms, std::move(handshake));
      if (!r) co_return deadline_elapsed();
      if (!r->ok()) co_return std::move(*r).error();
      co_return ProxyTunnel{std::make_unique<pvk_common::tcp::DuplexOf<Socket>>(std::move((*r)->stream)), here};
    }
  }
  co_return Error("unknown proxy scheme");
}

}  // namespace pvk_common::proxy
