// The HTTP CONNECT exchange over an Asio stream (TCP to an HTTP proxy, or TLS to
// an HTTPS proxy), and the deadline helper of the proxy steps. Include only
// where Asio is already in use; proxy.h stays free of it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/framed_asio.h"
#include "libs/pvk_common/proxy.h"

namespace pvk_common::proxy {

// The tunnel a CONNECT exchange opens: the stream, with the bytes the proxy sent
// after its reply head served first. An Asio stream itself, so every layer above
// (framing, TLS, WebSocket) runs over it unchanged.
template <class Stream>
class Tunnel {
 public:
  using executor_type = typename Stream::executor_type;
  Tunnel(Stream stream, std::string pending) : stream_(std::move(stream)), pending_(std::move(pending)) {}
  executor_type get_executor() { return stream_.get_executor(); }
  Stream& next_layer() { return stream_; }
  size_t pending() const { return pending_.size() - offset_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    if (pending() == 0) return stream_.async_read_some(buffers, std::forward<Token>(token));
    const size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(pending_.data() + offset_, pending()));
    offset_ += n;
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [](auto handler, executor_type ex, size_t count) {
          boost::asio::post(ex, [h = std::move(handler), count]() mutable { std::move(h)(boost::system::error_code(), count); });
        },
        token, get_executor(), n);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return stream_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Stream stream_;
  std::string pending_;
  size_t offset_ = 0;
};

inline constexpr size_t kTunnelBuffer = 8192;

// The deadline `ms` milliseconds from now, fixed when asked; about 30 years from
// now when that instant cannot be represented (no limit in practice).
inline std::chrono::steady_clock::time_point deadline_after(uint64_t ms) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  constexpr uint64_t kCapMs = 946'080'000ull * 1000;
  if (ms > kCapMs) ms = kCapMs;
  return now + milliseconds(ms);
}

// The time-out error of every bounded step.
inline Error deadline_elapsed() { return Error::io(IoKind::TimedOut, "deadline has elapsed"); }

namespace detail {

// A result wrapped, so that a result that is a variant itself is not merged into
// the variant of the race in `within`.
template <class T>
struct Done {
  T value;
};

template <class T>
boost::asio::awaitable<Done<T>> wrap_done(boost::asio::awaitable<T> inner) {
  T value = co_await std::move(inner);
  co_return Done<T>{std::move(value)};
}

}  // namespace detail

// Runs `op` against a deadline fixed before: its result, or nullopt when the
// deadline passes first (the operation is then dropped). Make `op` a named
// value before the co_await (g++ 12 mishandles temporaries passed by value to a
// coroutine inside a co_await expression).
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::time_point deadline,
                                                boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(deadline);
  auto wrapped = detail::wrap_done(std::move(op));
  auto waited = timer.async_wait(boost::asio::use_awaitable);
  auto r = co_await (std::move(wrapped) || std::move(waited));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r).value));
  co_return std::nullopt;
}

namespace detail {

// Where the reply head in `data` ends, once it is complete: the lines read so far
// end with "\r\n\r\n". An error when it grew past kMaxReplyHead (with the length
// of the reply at that point) or a line is not UTF-8; 0 while more is needed.
inline ProxyResult<size_t> reply_head_end(std::string_view data) {
  size_t pos = 0;
  while (true) {
    const size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) {
      // The line still being read counts too.
      if (data.size() > kMaxReplyHead)
        return ProxyError::number(ProxyError::Kind::MaximumResponseHeaderLengthExceeded, int64_t(data.size()));
      return size_t(0);
    }
    if (!is_valid_utf8(data.substr(pos, nl + 1 - pos)))
      return ProxyError::io(Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8"));
    pos = nl + 1;
    if (pos > kMaxReplyHead)
      return ProxyError::number(ProxyError::Kind::MaximumResponseHeaderLengthExceeded, int64_t(pos));
    if (pos >= 4 && data.substr(pos - 4, 4) == "\r\n\r\n") return pos;
  }
}

}  // namespace detail

// Sends the CONNECT request for `target` through the proxy and reads its reply
// head. The tunnel on success; the stream is dropped (closed) on failure. No
// deadline of its own: callers bound it with `within`.
template <class Stream>
boost::asio::awaitable<ProxyResult<std::unique_ptr<Tunnel<Stream>>>> http_connect(Stream stream, TargetAddr target,
                                                                                  const Proxy& proxy) {
  namespace asio = boost::asio;
  using bytes_codec::error_from_asio;
  auto [host, port] = target_to_host_port(target);
  std::string request = build_connect_request(proxy.scheme, host, port);
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  wipe(request);  // it may hold the proxy's credentials
  if (wec) co_return ProxyError::io(error_from_asio(wec));
  if (written == 0) co_return ProxyError::io(Error::io(IoKind::WriteZero, "failed to write whole buffer"));

  // Read in 8192-byte steps until the head is complete; what follows it stays
  // for the tunnel's first reads.
  std::string seen;
  size_t head_len = 0;
  char chunk[kTunnelBuffer];
  while (true) {
    auto end = detail::reply_head_end(seen);
    if (std::holds_alternative<ProxyError>(end)) co_return std::get<ProxyError>(std::move(end));
    head_len = std::get<size_t>(end);
    if (head_len) break;
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (rec == asio::error::eof || (!rec && n == 0)) co_return ProxyError::bare(ProxyError::Kind::EndOfFile);
    if (rec) co_return ProxyError::io(error_from_asio(rec));
    seen.append(chunk, n);
  }
  if (auto e = check_connect_reply(std::string_view(seen).substr(0, head_len))) co_return std::move(*e);
  co_return std::make_unique<Tunnel<Stream>>(std::move(stream), seen.substr(head_len));
}

}  // namespace pvk_common::proxy
