// The WebSocket carrier: a connection opened directly or through the proxy of
// the setting, with the TLS fallbacks the TLS-type cache and the option
// "allow-insecure-tls-fallback" allow, carrying one frame per binary message,
// sealed once session keys are installed. Include only where Asio is already
// in use; the WebSocket client's headers stay in websocket.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/bytes_codec.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/proxy.h"
#include "libs/pvk_common/session_keys.h"
#include "libs/pvk_common/tls.h"

namespace pvk_common::websocket {

using proxy::SocketAddress;

// How the connection is carried, outermost layer first (tests and logs).
enum class Transport { Tcp, Tls, Tunnel, TlsOverTunnel, TlsOverBoxedTunnel };
std::string_view transport_name(Transport t);

class WsStream {
 public:
  // Opens the connection: the proxy setting read once, the TLS type and accept
  // value from the TLS-type cache, then connect_with_fallback.
  static boost::asio::awaitable<Result<WsStream>> connect(std::string url, std::optional<SocketAddress> local,
                                                          uint64_t timeout_ms);

  WsStream(WsStream&&) noexcept;
  WsStream& operator=(WsStream&&) noexcept;
  ~WsStream();

  // Seals the bytes when keys are installed, then send_bytes.
  boost::asio::awaitable<Status> send_raw(std::span<const uint8_t> bytes);
  // One binary message, within the connect time-out (0: none).
  boost::asio::awaitable<Status> send_bytes(std::span<const uint8_t> bytes);
  // The next binary message (opened when keys are installed) or text message
  // (before keys only); pings and pongs skipped; nullopt on close or end.
  boost::asio::awaitable<Result<std::optional<bytes_codec::Bytes>>> next();
  // As next, but the end-of-stream result when the time-out passes first. A
  // call given up this way (or cancelled) loses nothing: the message still on its
  // way is the next call's result. After the end of the stream or a protocol
  // error every call reports the end.
  boost::asio::awaitable<Result<std::optional<bytes_codec::Bytes>>> next_timeout(uint64_t ms);

  const SocketAddress& local_addr() const;
  Transport transport() const;
  void set_keys(tcp::SessionKeys keys);

  // The state behind an open connection; opaque outside websocket.cpp.
  struct Impl;
  explicit WsStream(std::unique_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;  // shared with a read still running
};

// The state of one connection attempt, handed on (changed as the fallback rules
// say) to the attempt that replaces it.
struct Attempt {
  std::string url;
  std::optional<SocketAddress> local;
  std::optional<config::Socks5Server> proxy;
  uint64_t timeout_ms = 0;
  tls::TlsType tls_type = tls::TlsType::BuiltinTls;
  bool tls_type_from_cache = false;
  std::optional<bool> accept;  // undecided behaves as no, but allows a later attempt accepting
  std::optional<bool> starting_accept;
};

// One attempt and, on a WebSocket-client error, the fallback the rules give;
// the final error is logged and returned.
boost::asio::awaitable<Result<WsStream>> connect_with_fallback(Attempt attempt);

}  // namespace pvk_common::websocket
