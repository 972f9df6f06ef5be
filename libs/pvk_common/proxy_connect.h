// The HTTP CONNECT exchange over an Asio stream (TCP to an HTTP proxy, or TLS to
// an HTTPS proxy), and the deadline helper of the proxy steps. Include only
// where Asio is already in use; proxy.h stays free of it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/deadline.h"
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
  auto& lowest_layer() { return stream_.lowest_layer(); }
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

// The race of `within`, on the executor it runs on.
template <class T>
boost::asio::awaitable<std::optional<T>> race_deadline(std::chrono::steady_clock::time_point deadline,
                                                       boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(deadline);
  auto wrapped = wrap_done(std::move(op));
  auto waited = timer.async_wait(boost::asio::use_awaitable);
  auto r = co_await (std::move(wrapped) || std::move(waited));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r).value));
  co_return std::nullopt;
}

// The race of one `within` as its caller's cancellation reaches it: a signal of
// its own, emitted on the race's strand until the race has ended.
struct WithinCancel {
  boost::asio::cancellation_signal signal;
  bool done = false;  // on the strand
};

// Installed in the caller's cancellation slot: hands the cancellation to the
// race's strand, holding the shared state (never a bare pointer: the slot may
// drop this handler before the strand runs).
template <class Strand>
struct ForwardCancel {
  std::shared_ptr<WithinCancel> state;
  Strand strand;
  void operator()(boost::asio::cancellation_type_t type) const {
    boost::asio::post(strand, [state = state, type] {
      if (!state->done) state->signal.emit(type);
    });
  }
};

}  // namespace detail

// Runs `op` against a deadline `timeout_ms` from now, fixed when called (about
// 30 years when that instant cannot be represented): its result, or nullopt when
// the deadline passes first (the operation is then dropped). Make `op` a named
// value before the co_await (g++ 12 mishandles temporaries passed by value to a
// coroutine inside a co_await expression).
//
// The operation and the timer run as coroutines of their own, and the first to
// end cancels the other through its cancellation slot, which is not
// thread-safe: on an executor run by several threads (the WebRTC runtime) the
// two would run, and touch each other's slot, at once. So they share a strand.
// The caller's cancellation is carried to that strand by a signal of our own:
// co_spawn's own forwarding (Boost 1.81) posts a pointer into the caller's
// slot, which dangles when the race ends and the caller moves on first.
template <class T>
boost::asio::awaitable<std::optional<T>> within(uint64_t timeout_ms, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  const auto deadline = deadline_after(std::chrono::steady_clock::now(), timeout_ms);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = detail::race_deadline(deadline, std::move(op));
  auto running = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<T>)>(
      [strand](auto handler, asio::awaitable<std::optional<T>> race) {
        auto state = std::make_shared<detail::WithinCancel>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<detail::ForwardCancel<decltype(strand)>>(state, strand);
        asio::any_io_executor home = asio::prefer(asio::get_associated_executor(handler),
                                                  asio::execution::outstanding_work.tracked);
        asio::co_spawn(strand, std::move(race),
                       asio::bind_cancellation_slot(
                           state->signal.slot(),
                           [state, home, handler = std::move(handler)](std::exception_ptr e,
                                                                       std::optional<T> result) mutable {
                             state->done = true;  // the race's strand
                             asio::post(home, [handler = std::move(handler), e, result = std::move(result)]() mutable {
                               std::move(handler)(e, std::move(result));
                             });
                           }));
      },
      asio::use_awaitable, std::move(race));
  co_return co_await std::move(running);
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

namespace pvk_common::proxy {

// The SOCKS stream: the connection to the proxy, now carrying the target's bytes.
template <class Stream>
struct SocksStream {
  Stream stream;
  TargetAddr target;
};

// The SOCKS5 client handshake (RFC 1928, user name and password of RFC 1929) for
// `target` on a connection to the proxy. With credentials the greeting offers no
// authentication and user name with password; the credentials are sent only
// when the proxy selects the latter. No deadline of its own.
template <class Stream>
boost::asio::awaitable<Result<SocksStream<Stream>>> socks5_connect(Stream stream, TargetAddr target,
                                                                   std::optional<ProxyAuth> auth) {
  namespace asio = boost::asio;
  using bytes_codec::error_from_asio;
  if (auth) {
    if (auth->username.empty() || auth->username.size() > 255) co_return Error("username length should between 1 to 255");
    if (auth->password.empty() || auth->password.size() > 255) co_return Error("password length should between 1 to 255");
  }
  // The CONNECT request's address part, checked before anything is sent.
  std::string address;
  uint16_t port = 0;
  if (auto* ip = std::get_if<SocketAddress>(&target)) {
    auto parsed = parse_ip(ip->ip, ip->port);
    if (!parsed) co_return Error("invalid address format");
    unsigned char raw[16];
    if (parsed->v6) {
      ::inet_pton(AF_INET6, parsed->ip.c_str(), raw);
      address.push_back('\x04');
      address.append(reinterpret_cast<char*>(raw), 16);
    } else {
      ::inet_pton(AF_INET, parsed->ip.c_str(), raw);
      address.push_back('\x01');
      address.append(reinterpret_cast<char*>(raw), 4);
    }
    port = ip->port;
  } else {
    const auto& [name, name_port] = std::get<std::pair<std::string, uint16_t>>(target);
    if (name.empty()) co_return Error("invalid address format");
    if (name.size() > 255) co_return Error("overlong domain");
    address.push_back('\x03');
    address.push_back(char(name.size()));
    address += name;
    port = name_port;
  }

  // (By reference: g++ 12 mishandles a string passed by value to a coroutine
  // inside a co_await expression.)
  auto send = [&](std::string& bytes) -> asio::awaitable<Status> {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    wipe(bytes);  // it may hold the credentials
    if (ec) co_return error_from_asio(ec);
    co_return pvk_common::ok();
  };
  auto receive = [&](size_t n) -> asio::awaitable<Result<std::string>> {
    std::string out(n, '\0');
    auto [ec, got] = co_await asio::async_read(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return Error::io(IoKind::UnexpectedEof, "the SOCKS5 proxy closed the connection");
    if (ec) co_return error_from_asio(ec);
    co_return out;
  };

  std::string greeting = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto st = co_await send(greeting); !st) co_return std::move(st).error();
  auto chosen = co_await receive(2);
  if (!chosen) co_return std::move(chosen).error();
  if ((*chosen)[0] != 5) co_return Error("invalid SOCKS5 reply version");
  const unsigned char method = static_cast<unsigned char>((*chosen)[1]);
  if (method == 0x02 && auth) {
    std::string login = {'\x01', char(auth->username.size())};
    login += auth->username;
    login.push_back(char(auth->password.size()));
    login += auth->password;
    if (auto st = co_await send(login); !st) co_return std::move(st).error();
    auto status = co_await receive(2);
    if (!status) co_return std::move(status).error();
    if ((*status)[1] != 0) co_return Error("SOCKS5 authentication failed");
  } else if (method != 0x00) {
    co_return Error("no acceptable SOCKS5 authentication method");
  }

  std::string request("\x05\x01\x00", 3);
  request += address;
  request.push_back(char(port >> 8));
  request.push_back(char(port & 0xFF));
  if (auto st = co_await send(request); !st) co_return std::move(st).error();
  auto head = co_await receive(4);
  if (!head) co_return std::move(head).error();
  if ((*head)[0] != 5) co_return Error("invalid SOCKS5 reply version");
  static constexpr const char* kReplies[] = {
      "succeeded",           "general SOCKS server failure", "connection not allowed by ruleset",
      "network unreachable", "host unreachable",             "connection refused",
      "TTL expired",         "command not supported",        "address type not supported"};
  const unsigned char rep = static_cast<unsigned char>((*head)[1]);
  if (rep != 0) co_return Error(fmt::format("SOCKS5 proxy: {}", rep < 9 ? kReplies[rep] : "unknown error"));
  // The bound address, read and dropped.
  size_t rest = 0;
  switch (static_cast<unsigned char>((*head)[3])) {
    case 0x01: rest = 4 + 2; break;
    case 0x04: rest = 16 + 2; break;
    case 0x03: {
      auto len = co_await receive(1);
      if (!len) co_return std::move(len).error();
      rest = size_t(static_cast<unsigned char>((*len)[0])) + 2;
      break;
    }
    default: co_return Error("address type not supported");
  }
  auto bound = co_await receive(rest);
  if (!bound) co_return std::move(bound).error();
  co_return SocksStream<Stream>{std::move(stream), std::move(target)};
}

}  // namespace pvk_common::proxy
