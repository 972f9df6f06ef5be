// Tunnels through a proxy: the proxy's address, the TCP connection to it, and the
// tunnel to a target through an HTTP, HTTPS or SOCKS5 proxy. The HTTPS proxy is
// reached over TLS, the built-in TLS first, with the fallbacks the TLS-type
// cache and the option "allow-insecure-tls-fallback" allow. Include only where
// Asio is already in use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/proxy.h"
#include "libs/pvk_common/tcp.h"

namespace pvk_common::proxy {

// A tunnel, and the local address of the TCP connection to the proxy.
struct ProxyTunnel {
  std::unique_ptr<tcp::DuplexStream> stream;
  SocketAddress local;
};

using Socket = boost::asio::ip::tcp::socket;
using Boxed = std::unique_ptr<tcp::DuplexStream>;

// The proxy server's own socket address: the SOCKS5 address it holds, or the
// HTTP(S) proxy's host (a literal, or the first address of the resolver, which
// runs off the runtime's threads) with its port (80 or 443 by default).
boost::asio::awaitable<ProxyResult<SocketAddress>> resolve_address(const Proxy& proxy);

// A socket from `local` (address and port reuse) connected to the proxy within
// its time-out, no-delay set. No retry.
boost::asio::awaitable<Result<Socket>> connect_proxy_server(const Proxy& proxy, SocketAddress local,
                                                            SocketAddress proxy_address);

// The proxy of a setting: its proxy text parsed (Proxy::from_url) with the
// time-out, the setting's user name and password replacing the URL's when both
// are non-empty.
Result<Proxy> proxy_of_setting(config::Socks5Server setting, uint64_t timeout_ms);

// The tunnel through `proxy` to the target text ("host:port"; a name is sent to
// the proxy unresolved), leaving from `local` or the unspecified address of the
// proxy's family. Each step gets the proxy's full time-out. `proxy` must outlive
// the operation.
boost::asio::awaitable<Result<ProxyTunnel>> connect(const Proxy& proxy, std::string target,
                                                    std::optional<SocketAddress> local);

// One HTTPS proxy connection with its fallbacks; everything but the connection
// is handed on unchanged to the attempts it starts.
struct HttpsAttempt {
  const Proxy* proxy = nullptr;  // outlives the operation
  std::string cache_url;         // "https://" and the proxy's address text
  SocketAddress local;
  SocketAddress proxy_address;
  TargetAddr target;
  bool type_from_cache = false;
  std::optional<bool> accept;           // none: not decided, may be tried
  std::optional<bool> starting_accept;  // what the cache answered; for the platform TLS
};

// The built-in TLS to the proxy and CONNECT inside it, under one deadline; on
// failure, the built-in TLS accepting invalid certificates (accept undecided) or
// the platform TLS (type not from the cache), each on a new connection. A
// success is recorded in the TLS-type cache. `connection`: an open connection to
// the proxy, or none to open one.
boost::asio::awaitable<Result<Boxed>> connect_https(HttpsAttempt attempt, std::optional<Socket> connection);

// One attempt with the platform TLS over `connection`, all of it within the
// proxy's time-out; recorded in the cache on success. Nothing is logged.
boost::asio::awaitable<Result<Boxed>> connect_https_platform_tls(const Proxy& proxy, std::string cache_url,
                                                                 Socket connection, TargetAddr target,
                                                                 std::optional<bool> accept);

}  // namespace pvk_common::proxy
