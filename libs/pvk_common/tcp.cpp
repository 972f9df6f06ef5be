/*
 * Opens TCP connections, directly or through a proxy, and carries length-prefixed frames over
 * them. The text form of connect parses and, if needed, resolves its target, then hands a list of
 * addresses to the first overload, which makes a bound socket for each until one connects. The
 * result owns the stream with its reader and writer. Once set_keys has been called, send_raw seals
 * before send_bytes writes the frame, and next opens what it reads. Time-outs all go through
 * proxy::within, whose empty result becomes an error, or the end of the stream when reading.
 */
#include "libs/pvk_common/tcp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include "libs/pvk_common/base/secret.h"
#include "libs/pvk_common/framed_asio.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/proxy_connect.h"
#include "libs/pvk_common/proxy_tunnel.h"

namespace pvk_common::tcp {

namespace asio = boost::asio;
using asio::ip::tcp;
using bytes_codec::Bytes;

namespace {


}  // namespace

// The address has to be a valid IP literal, not a host name: this form of make_address throws on
// other text.
tcp::endpoint to_endpoint(const SocketAddress& a) { return {asio::ip::make_address(a.ip), a.port}; }

SocketAddress from_endpoint(const tcp::endpoint& e) {
  return SocketAddress{e.address().to_string(), e.address().is_v6(), e.port()};
}

// The order is fixed: the socket must be open before options can be set, and the reuse options
// must be set before bind, which is when the system checks them. Port 0 in `local` leaves the
// choice of port to the system.
Result<tcp::socket> new_socket(const asio::any_io_executor& ex, const SocketAddress& local) {
  tcp::socket s(ex);
  boost::system::error_code ec;
  s.open(local.v6 ? tcp::v6() : tcp::v4(), ec);
  if (ec) return bytes_codec::error_from_asio(ec);
  s.non_blocking(true, ec);
  // Reuse lets several sockets leave from one known local port.
  int one = 1;
  (void)::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  s.set_option(asio::socket_base::reuse_address(true), ec);
  s.bind(to_endpoint(local), ec);
  if (ec) return bytes_codec::error_from_asio(ec);  // the socket closes with it
  return s;
}

namespace {
// Delivers the connection error as a value, so that a refusal does not surface as an exception
// inside proxy::within. The socket is held by reference and has to outlive the operation.
asio::awaitable<std::tuple<boost::system::error_code>> async_connect(tcp::socket& s, tcp::endpoint ep) {
  co_return co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
}
}  // namespace

asio::awaitable<Status> connect_socket(tcp::socket& s, const SocketAddress& to, uint64_t timeout_ms) {
  auto op = async_connect(s, to_endpoint(to));
  auto done = co_await proxy::within(timeout_ms, std::move(op));
  // Two layers of failure: an empty `done` means that time ran out, while a value holds the
  // outcome of the connect itself.
  if (!done) co_return deadline_elapsed();
  if (std::get<0>(*done)) co_return bytes_codec::error_from_asio(std::get<0>(*done));
  co_return ok();
}

FramedStream::FramedStream(std::unique_ptr<DuplexStream> stream, SocketAddress local)
    : stream_(std::move(stream)),
      reader_(std::make_unique<bytes_codec::FrameReader>()),
      writer_(std::make_unique<bytes_codec::FrameWriter>()),
      local_(std::move(local)) {}

// The wait can add up: three silent addresses at 2000 ms each take about 6000 ms. An empty list
// goes straight to the final error, which names the target and not the separate causes.
asio::awaitable<Result<FramedStream>> FramedStream::connect(std::vector<SocketAddress> addresses,
                                                            std::string target_text,
                                                            std::optional<SocketAddress> local,
                                                            uint64_t timeout_ms) {
  auto ex = co_await asio::this_coro::executor;
  for (const SocketAddress& address : addresses) {
    // A given `local` is used for every address, whatever its family. Otherwise port 0 lets the
    // system pick one.
    const SocketAddress from = local ? *local : SocketAddress{address.v6 ? "::" : "0.0.0.0", address.v6, 0};
    auto s = new_socket(ex, from);
    if (!s) continue;
    // Every address gets the full time-out.
    if (!co_await connect_socket(*s, address, timeout_ms)) continue;  // timed out or refused: the next address
    boost::system::error_code ec;
    s->set_option(tcp::no_delay(true), ec);  // a failure is ignored
    // Asked after connecting, when the system has settled the real address and port, and before
    // the socket is moved away. A failure here ends the call without trying further addresses.
    const tcp::endpoint here = s->local_endpoint(ec);
    if (ec) co_return bytes_codec::error_from_asio(ec);
    co_return FramedStream(std::make_unique<DuplexOf<tcp::socket>>(std::move(*s)), from_endpoint(here));
  }
  co_return Error(fmt::format("Failed to connect to {}", target_text));
}

// A socket address, or text holding an IP literal, becomes a list of one and skips the resolver.
// Only a host name is looked up, and timeout_ms then covers the connection attempts, not the
// lookup.
asio::awaitable<Result<FramedStream>> FramedStream::connect(std::variant<SocketAddress, std::string> target,
                                                            std::optional<SocketAddress> local,
                                                            uint64_t timeout_ms) {
  if (auto* address = std::get_if<SocketAddress>(&target)) {
    std::vector<SocketAddress> one{*address};
    std::string text = address->to_string();
    co_return co_await connect(std::move(one), std::move(text), std::move(local), timeout_ms);
  }
  std::string text = std::get<std::string>(std::move(target));
  // The same reading of the target as on the proxy path.
  auto parsed = proxy::parse_target(text);
  if (auto* e = std::get_if<proxy::ProxyError>(&parsed)) co_return e->to_error();
  if (auto* address = std::get_if<SocketAddress>(&std::get<proxy::TargetAddr>(parsed))) {
    std::vector<SocketAddress> one{*address};
    co_return co_await connect(std::move(one), std::move(text), std::move(local), timeout_ms);
  }
  const auto& [host, port] = std::get<std::pair<std::string, uint16_t>>(std::get<proxy::TargetAddr>(parsed));
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, found] = co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return bytes_codec::error_from_asio(ec);
  std::vector<SocketAddress> addresses;
  for (const auto& entry : found) addresses.push_back(from_endpoint(entry.endpoint()));
  co_return co_await connect(std::move(addresses), text, std::move(local), timeout_ms);
}

// The target is passed on as text, without being resolved here.
asio::awaitable<Result<FramedStream>> FramedStream::connect_through_proxy(std::string target,
                                                                          std::optional<SocketAddress> local,
                                                                          config::Socks5Server setting,
                                                                          uint64_t timeout_ms) {
  auto p = proxy::proxy_of_setting(std::move(setting), timeout_ms);
  if (!p) co_return std::move(p).error();
  auto tunnel = co_await proxy::connect(*p, std::move(target), std::move(local));
  if (!tunnel) co_return std::move(tunnel).error();
  co_return FramedStream(std::move(tunnel->stream), tunnel->local);
}

asio::awaitable<Result<std::optional<Bytes>>> FramedStream::next() {
  auto frame = co_await bytes_codec::async_read_frame(*stream_, *reader_);
  // Read errors, the end of the stream and frames on a stream without keys are passed on as they
  // are.
  if (!frame || !*frame || !keys_) co_return frame;
  // A frame that does not open is dropped; the reader carries on with the next.
  if (Status st = keys_->decrypt(**frame); !st) co_return std::move(st).error();
  co_return frame;
}

// A caller cannot tell a time-out from a closed peer by the result, but may call again after a
// quiet spell.
asio::awaitable<Result<std::optional<Bytes>>> FramedStream::next_timeout(uint64_t ms) {
  auto op = next();
  auto r = co_await proxy::within(ms, std::move(op));
  if (!r) co_return std::optional<Bytes>();  // a time-out reads as the end of the stream
  co_return std::move(*r);
}

asio::awaitable<Status> FramedStream::send_raw(std::span<const uint8_t> bytes) {
  if (!keys_) co_return co_await send_bytes(bytes);
  // Sealing uses up a send counter, so frames must go out in the order they were sealed. The local
  // keeps the bytes alive until the write ends, since send_bytes takes only a view.
  Bytes sealed = keys_->encrypt(bytes);
  co_return co_await send_bytes(sealed.span());
}

asio::awaitable<Status> FramedStream::send_bytes(std::span<const uint8_t> bytes) {
  if (send_timeout_ms_ == 0) co_return co_await bytes_codec::async_write_frame(*stream_, *writer_, bytes);
  auto op = bytes_codec::async_write_frame(*stream_, *writer_, bytes);
  auto r = co_await proxy::within(send_timeout_ms_, std::move(op));
  if (!r) co_return deadline_elapsed();
  co_return std::move(*r);
}

}  // namespace pvk_common::tcp
