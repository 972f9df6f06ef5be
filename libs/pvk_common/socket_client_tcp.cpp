/*
 * Picks the transport from the form of the target and wraps the connected result in a Stream.
 * connect_tcp tests for WebRTC first, then for a WebSocket URL, and leaves the rest to
 * connect_tcp_local, which decides between proxy and direct connection. An error from the chosen
 * transport goes straight back to the caller.
 */
#include "libs/pvk_common/socket_client_tcp.h"

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/websocket_url.h"

namespace pvk_common::socket_client {

boost::asio::awaitable<Result<tcp::FramedStream>> connect_tcp_local(std::string target,
                                                                    std::optional<tcp::SocketAddress> local,
                                                                    uint64_t timeout_ms) {
  // The setting is read on each call, so a changed proxy applies from the next connection on.
  if (auto setting = config::Config::get_socks()) {
    auto op = tcp::FramedStream::connect_through_proxy(std::move(target), std::move(local), std::move(*setting),
                                                       timeout_ms);
    co_return co_await std::move(op);
  }
  auto op = tcp::FramedStream::connect(std::variant<tcp::SocketAddress, std::string>(std::move(target)),
                                       std::move(local), timeout_ms);
  co_return co_await std::move(op);
}

boost::asio::awaitable<Result<stream::Stream>> connect_tcp(std::string target, uint64_t timeout_ms) {
  // rfind with position 0 matches only at the start of the text.
  if (target.rfind("webrtc://", 0) == 0) {
    auto op = stream::open_webrtc(std::move(target), timeout_ms, false);
    auto carrier = co_await std::move(op);
    if (!carrier) co_return std::move(carrier).error();
    co_return stream::Stream(std::move(*carrier));
  }
  // The result is kept apart from target, which must stay intact for the TCP path below.
  std::string url = websocket::to_ws_url(target);
  if (url.rfind("ws://", 0) == 0 || url.rfind("wss://", 0) == 0) {
    auto op = websocket::WsStream::connect(std::move(url), std::nullopt, timeout_ms);
    auto ws = co_await std::move(op);
    if (!ws) co_return std::move(ws).error();
    co_return stream::Stream(std::move(*ws));
  }
  auto op = connect_tcp_local(std::move(target), std::nullopt, timeout_ms);
  auto framed = co_await std::move(op);
  if (!framed) co_return std::move(framed).error();
  co_return stream::Stream(std::move(*framed));
}

}  // namespace pvk_common::socket_client
