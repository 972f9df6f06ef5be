// The HTTPS proxy: TLS to the proxy, then CONNECT inside it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/proxy_connect.h"
#include "libs/pvk_common/proxy_tunnel.h"
#include "libs/pvk_common/tls.h"
#include "libs/pvk_common/verifier.h"

namespace pvk_common::proxy {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using TlsStream = ssl::stream<Socket>;

namespace {

constexpr const char* kTarget = "pvk_common::proxy";

// CONNECT over the TLS stream; the boxed tunnel or the exchange's error.
asio::awaitable<ProxyResult<Boxed>> connect_over(TlsStream tls, const TargetAddr& target, const Proxy& p) {
  auto r = co_await http_connect(std::move(tls), target, p);
  if (auto* e = std::get_if<ProxyError>(&r)) co_return std::move(*e);
  auto tunnel = std::get<std::unique_ptr<Tunnel<TlsStream>>>(std::move(r));
  co_return Boxed(std::make_unique<tcp::DuplexOf<Tunnel<TlsStream>>>(std::move(*tunnel)));
}

// The built-in TLS phase: server name, configuration, handshake, CONNECT.
asio::awaitable<ProxyResult<Boxed>> builtin_phase(const Proxy& p, Socket connection, const TargetAddr& target,
                                                  bool accept) {
  auto name = p.server_name();
  if (auto* e = std::get_if<ProxyError>(&name)) co_return std::move(*e);
  const std::string server = std::get<std::string>(std::move(name));
  if (!verifier::is_valid_server_name(server))
    co_return ProxyError::text(ProxyError::Kind::AddressResolutionFailed, "invalid dns name");
  auto config = verifier::client_config(accept);
  if (!config) co_return ProxyError::io(std::move(config).error());
  TlsStream tls(std::move(connection), **config);
  if (Status st = verifier::prepare_client(tls.native_handle(), server, !accept); !st)
    co_return ProxyError::io(Error::io(IoKind::InvalidInput, st.error().message()));
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec)
    co_return ProxyError::io(Error::io(IoKind::InvalidData, verifier::handshake_error_text(tls.native_handle(), ec)));
  co_return co_await connect_over(std::move(tls), target, p);
}

// The platform TLS: connector, server name, handshake, CONNECT.
asio::awaitable<ProxyResult<Boxed>> platform_phase(const Proxy& p, Socket connection, const TargetAddr& target,
                                                   bool accept) {
  auto config = verifier::platform_config(accept);
  if (auto* e = std::get_if<verifier::PlatformError>(&config)) co_return ProxyError::native_tls(e->status, e->message);
  auto name = p.server_name();
  if (auto* e = std::get_if<ProxyError>(&name)) co_return std::move(*e);
  const std::string server = std::get<std::string>(std::move(name));
  TlsStream tls(std::move(connection), *std::get<verifier::ClientConfig>(config));
  if (Status st = verifier::prepare_client(tls.native_handle(), server, !accept); !st)
    co_return ProxyError::native_tls(-1, st.error().message());
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ProxyError::native_tls(ec.value(), verifier::handshake_error_text(tls.native_handle(), ec));
  co_return co_await connect_over(std::move(tls), target, p);
}

}  // namespace

asio::awaitable<Result<Boxed>> connect_https(HttpsAttempt a, std::optional<Socket> connection) {
  const Proxy& p = *a.proxy;
  if (!connection) {
    auto s = co_await connect_proxy_server(p, a.local, a.proxy_address);
    if (!s) co_return std::move(s).error();
    connection.emplace(std::move(*s));
  }
  const bool accept = a.accept.value_or(false);
  // The TLS phase runs under one deadline; its time-out ends everything.
  auto phase = builtin_phase(p, std::move(*connection), a.target, accept);
  auto r = co_await within(p.timeout_ms, std::move(phase));
  if (!r) co_return deadline_elapsed();
  if (auto* tunnel = std::get_if<Boxed>(&*r)) {
    tls::upsert_tls_cache(a.cache_url, tls::TlsType::BuiltinTls, accept);
    co_return std::move(*tunnel);
  }
  const ProxyError held = std::get<ProxyError>(std::move(*r));
  if (!a.accept) {
    QX_WARN(kTarget, "Fall back to the built-in TLS accepting invalid certificates for the HTTPS proxy server");
    HttpsAttempt nested = a;
    nested.accept = true;
    std::optional<Socket> none;
    // The nested attempt opens its own connection; its outcome is the outcome.
    auto op = connect_https(std::move(nested), std::move(none));
    co_return co_await std::move(op);
  }
  if (!a.type_from_cache) {
    QX_WARN(kTarget, "Fall back to the native TLS for the HTTPS proxy server");
    auto s = co_await connect_proxy_server(p, a.local, a.proxy_address);
    if (!s) co_return std::move(s).error();
    auto op = connect_https_platform_tls(p, a.cache_url, std::move(*s), a.target, a.starting_accept);
    co_return co_await std::move(op);
  }
  QX_ERROR(kTarget, "Failed to connect to the HTTPS proxy server: {}", held.debug());
  co_return held.to_error();
}

asio::awaitable<Result<Boxed>> connect_https_platform_tls(const Proxy& p, std::string cache_url, Socket connection,
                                                          TargetAddr target, std::optional<bool> accept) {
  const bool accepting = accept.value_or(false);
  auto phase = platform_phase(p, std::move(connection), target, accepting);
  auto r = co_await within(p.timeout_ms, std::move(phase));
  if (!r) co_return deadline_elapsed();
  if (auto* e = std::get_if<ProxyError>(&*r)) co_return e->to_error();
  tls::upsert_tls_cache(cache_url, tls::TlsType::NativeTls, accepting);
  co_return std::get<Boxed>(std::move(*r));
}

}  // namespace pvk_common::proxy
