#include "libs/pvk_common/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fmt/core.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <vector>

#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/duplex.h"
#include "libs/pvk_common/framed_asio.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/proxy_connect.h"
#include "libs/pvk_common/proxy_tunnel.h"
#include "libs/pvk_common/tcp.h"
#include "libs/pvk_common/url/url.h"
#include "libs/pvk_common/verifier.h"
#include "libs/pvk_common/log/detached.h"

// The WebSocket client's closing handshake ends by tearing the transport down:
// for an erased stream that closes the TCP connection under every layer.
namespace pvk_common::tcp {
void beast_close_socket(OwnedDuplex& s) {
  boost::beast::error_code ec;
  s.close(ec);
}
void teardown(boost::beast::role_type, OwnedDuplex& s, boost::beast::error_code& ec) { s.close(ec); }
template <class Handler>
void async_teardown(boost::beast::role_type, OwnedDuplex& s, Handler&& handler) {
  boost::beast::error_code ec;
  s.close(ec);
  boost::asio::post(s.get_executor(),
                    [h = std::forward<Handler>(handler)]() mutable { std::move(h)(boost::beast::error_code()); });
}
}  // namespace pvk_common::tcp

namespace pvk_common::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace ws = boost::beast::websocket;
using Socket = asio::ip::tcp::socket;
using bytes_codec::Bytes;
using tls::TlsType;

namespace {

constexpr const char* kTarget = "pvk_common::websocket";
constexpr size_t kMaxMessage = size_t(64) << 20;

// A tunnel behind an adapter that flushes before each read and writes one buffer
// at a time. The tunnels here write straight through, so the flush is always
// complete and each read goes on to the tunnel at once.
class BoxedIoStream final : public tcp::DuplexStream {
 public:
  explicit BoxedIoStream(std::unique_ptr<tcp::DuplexStream> inner) : inner_(std::move(inner)) {}
  executor_type get_executor() override { return inner_->get_executor(); }
  void close() override { inner_->close(); }

 protected:
  void start_read(tcp::ReadBuffers buffers, tcp::IoHandler handler) override {
    inner_->async_read_some(buffers, std::move(handler));
  }
  void start_write(tcp::WriteBuffers buffers, tcp::IoHandler handler) override {
    // No vectored writes: the first non-empty buffer (or an empty one).
    const asio::const_buffer first = buffers.count ? buffers.items[0] : asio::const_buffer();
    inner_->async_write_some(asio::buffer(first), std::move(handler));
  }

 private:
  std::unique_ptr<tcp::DuplexStream> inner_;
};

// An error of the WebSocket client: connecting, TLS, or the upgrade.
struct ClientError {
  enum class Kind { Io, Tls, Http, Protocol, Url } kind = Kind::Io;
  std::string text;
  unsigned status = 0;  // Http

  std::string display() const {
    switch (kind) {
      case Kind::Io: return fmt::format("IO error: {}", text);
      case Kind::Tls: return fmt::format("TLS error: {}", text);
      case Kind::Http: return fmt::format("HTTP error: {}", text);
      case Kind::Protocol: return fmt::format("WebSocket protocol error: {}", text);
      case Kind::Url: return fmt::format("URL error: {}", text);
    }
    return text;
  }
  std::string debug() const {
    static constexpr const char* kNames[] = {"Io", "Tls", "Http", "Protocol", "Url"};
    if (kind == Kind::Http) return fmt::format("Http({})", status);
    return fmt::format("{}({})", kNames[int(kind)], debug_quoted(text));
  }
};

ClientError classify(const beast::error_code& ec, std::string text) {
  ClientError e;
  e.text = std::move(text);
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category())
    e.kind = ClientError::Kind::Tls;
  else if (ec.category() == ws::make_error_code(ws::error::closed).category())
    e.kind = ClientError::Kind::Protocol;
  else
    e.kind = ClientError::Kind::Io;
  return e;
}

// What the WebSocket client needs of the URL.
struct Target {
  std::string scheme;      // "ws" or "wss" (or another scheme, which the direct path refuses)
  std::string host;        // as written in the URL (an IPv6 host in brackets)
  std::string bare_host;   // without brackets: for the resolver and the TLS server name
  std::optional<uint16_t> port;  // as given in the URL
  std::string host_header;  // host, and ":port" when the URL names one
  std::string request_target;  // path and query
  bool secure() const { return scheme == "wss"; }
};

Result<Target> target_of(const std::string& text) {
  auto parsed = url::parse(text);
  if (!parsed) return Error::io(IoKind::InvalidInput, fmt::format("URL error: {}", parsed.error().message()));
  Target t;
  t.scheme = parsed->scheme;
  t.host = parsed->host.value_or("");
  t.bare_host = t.host.size() >= 2 && t.host.front() == '[' ? t.host.substr(1, t.host.size() - 2) : t.host;
  t.port = parsed->port;
  t.host_header = t.port ? fmt::format("{}:{}", t.host, *t.port) : t.host;
  t.request_target = parsed->path.empty() ? "/" : parsed->path;
  if (parsed->query) t.request_target += "?" + *parsed->query;
  return t;
}

// The TLS configuration of an attempt; null for Plain.
struct Connector {
  verifier::ClientConfig config;
  bool verify = false;
};

Result<Connector> connector_for(const Attempt& a) {
  const bool accept = a.accept.value_or(false);
  switch (a.tls_type) {
    case TlsType::Plain: return Connector{};
    case TlsType::NativeTls: {
      auto config = verifier::platform_config(accept);
      if (auto* e = std::get_if<verifier::PlatformError>(&config))
        return proxy::ProxyError::native_tls(e->status, e->message).to_error();
      return Connector{std::get<verifier::ClientConfig>(config), !accept};
    }
    case TlsType::BuiltinTls: {
      auto config = verifier::client_config(accept);
      if (config) return Connector{*config, !accept};
      QX_WARN(kTarget, "Failed to get client config: {}, fallback to default connector", config.error().message());
      // The client's own default: verification against the system's roots.
      auto fallback = std::make_shared<ssl::context>(ssl::context::tls_client);
      fallback->set_default_verify_paths();
      fallback->set_verify_mode(ssl::verify_peer);
      return Connector{fallback, true};
    }
  }
  return Connector{};
}

// Bytes asked of the WebSocket client per read step while a message arrives.
constexpr size_t kReadStep = 64 * 1024;

// A WebSocket message as it arrives (a dynamic buffer of the WebSocket client),
// held in blocks so that it costs about its size: nothing is moved into a bigger
// block as it grows (a doubling buffer holds the old and the new block at once),
// and the finished message is copied into one block part by part, each part
// given back to the system as soon as it is copied. The first block lives on the
// heap and is kept for the next message; the others are mapped pages.
class MessageBuffer {
 public:
  using const_buffers_type = std::vector<asio::const_buffer>;
  using mutable_buffers_type = std::vector<asio::mutable_buffer>;

  MessageBuffer() = default;
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;
  ~MessageBuffer() {
    clear();
    delete[] kept_;
  }

  size_t size() const { return size_; }
  // The message limit is the WebSocket client's (read_message_max).
  size_t max_size() const { return std::numeric_limits<size_t>::max() / 2; }
  size_t capacity() const {
    size_t total = 0;
    for (const Block& b : blocks_) total += b.cap;
    return total;
  }

  const_buffers_type data() const {
    const_buffers_type out;
    for (size_t i = 0; i < blocks_.size() && blocks_[i].len > 0; ++i) {
      const size_t start = i == 0 ? head_ : 0;
      if (blocks_[i].len > start) out.emplace_back(blocks_[i].p + start, blocks_[i].len - start);
    }
    return out;
  }

  mutable_buffers_type prepare(size_t n) {
    mutable_buffers_type out;
    for (size_t i = fill_; n > 0; ++i) {
      if (i == blocks_.size()) add_block(n);
      Block& b = blocks_[i];
      const size_t take = std::min(b.cap - b.len, n);
      if (take > 0) out.emplace_back(b.p + b.len, take);
      n -= take;
    }
    return out;
  }

  void commit(size_t n) {
    while (n > 0 && fill_ < blocks_.size()) {
      Block& b = blocks_[fill_];
      const size_t take = std::min(b.cap - b.len, n);
      b.len += take;
      size_ += take;
      n -= take;
      if (b.len == b.cap) ++fill_;
    }
  }

  void consume(size_t n) {
    if (n >= size_) return clear();
    size_ -= n;
    while (n > 0) {
      const size_t avail = blocks_.front().len - head_;
      if (n < avail) {
        head_ += n;
        return;
      }
      n -= avail;
      release(blocks_.front());
      blocks_.erase(blocks_.begin());
      head_ = 0;
      if (fill_ > 0) --fill_;
    }
  }

  void clear() {
    for (Block& b : blocks_) release(b);
    blocks_.clear();
    size_ = head_ = fill_ = 0;
  }

  // The message as one block; the buffer is empty afterwards.
  Bytes take() {
    Bytes out = Bytes::uninitialized(size_);
    size_t at = 0;
    for (size_t i = 0; i < blocks_.size(); ++i) {
      const size_t start = i == 0 ? head_ : 0;
      if (blocks_[i].len > start) {
        std::memcpy(out.data() + at, blocks_[i].p + start, blocks_[i].len - start);
        at += blocks_[i].len - start;
      }
      release(blocks_[i]);
    }
    blocks_.clear();
    size_ = head_ = fill_ = 0;
    return out;
  }

 private:
  static constexpr size_t kFirstBlock = 64 * 1024;
  static constexpr size_t kBlock = 1024 * 1024;

  struct Block {
    uint8_t* p = nullptr;
    size_t cap = 0;
    size_t len = 0;
    bool mapped = false;
  };

  void add_block(size_t want) {
    Block b;
    if (blocks_.empty() && want <= kFirstBlock) {
      b.p = kept_ ? kept_ : new uint8_t[kFirstBlock];
      kept_ = nullptr;
      b.cap = kFirstBlock;
    } else {
      const size_t page = 4096;
      b.cap = std::max(kBlock, (want + page - 1) / page * page);
      void* p = ::mmap(nullptr, b.cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      b.p = static_cast<uint8_t*>(p);
      b.mapped = true;
    }
    blocks_.push_back(b);
  }

  void release(Block& b) {
    if (b.mapped) {
      ::munmap(b.p, b.cap);
    } else if (!kept_) {
      kept_ = b.p;
    } else {
      delete[] b.p;
    }
    b = Block{};
  }

  std::vector<Block> blocks_;
  uint8_t* kept_ = nullptr;  // the first block, between messages
  size_t size_ = 0;
  size_t head_ = 0;  // consumed bytes of the first block
  size_t fill_ = 0;  // the first block with room
};

struct Opened {
  std::unique_ptr<tcp::DuplexStream> stream;
  SocketAddress local;  // the proxied path's: the connection to the proxy
  Transport transport;
  std::function<Result<SocketAddress>()> read_local;  // the direct path's
};
using Outcome = std::variant<std::unique_ptr<WsStream::Impl>, ClientError, Error>;

}  // namespace

struct WsStream::Impl {
  explicit Impl(std::unique_ptr<tcp::DuplexStream> stream)
      : ws(tcp::OwnedDuplex(std::move(stream))), wake(ws.get_executor()) {}
  ws::stream<tcp::OwnedDuplex> ws;
  SocketAddress local;
  Transport transport = Transport::Tcp;
  std::function<Result<SocketAddress>()> read_local;  // set on the direct path
  std::optional<tcp::SessionKeys> keys;
  uint64_t timeout_ms = 0;

  // Reading. The WebSocket client cannot take back a read once started (a
  // cancelled read fails the connection), so a message is read by a task of its
  // own that outlives a caller giving up (a time-out): its result waits here for
  // the next call, and nothing is lost.
  MessageBuffer message;
  bool reading = false;  // the read task runs
  struct Read {
    beast::error_code ec;
    bool text = false;
  };
  std::optional<Read> done;  // its result, not yet handed out
  asio::steady_timer wake;    // cancelled when `done` is set
  bool ended = false;         // the end of the stream (or an error) was reported
};

namespace {

// The TLS handshake over `next` with the URL's host as the server name.
template <class Next>
asio::awaitable<std::variant<std::unique_ptr<tcp::DuplexStream>, ClientError>> tls_over(Next next, const Target& t,
                                                                                         const Connector& c) {
  auto stream = std::make_unique<tcp::DuplexOf<ssl::stream<Next>>>(ssl::stream<Next>(std::move(next), *c.config));
  auto& tls = stream->stream();
  if (Status st = verifier::prepare_client(tls.native_handle(), t.bare_host, c.verify); !st)
    co_return ClientError{ClientError::Kind::Tls, st.error().message()};
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ClientError{ClientError::Kind::Tls, verifier::handshake_error_text(tls.native_handle(), ec)};
  co_return std::unique_ptr<tcp::DuplexStream>(std::move(stream));
}

// The opening handshake with exactly the request headers Host, Connection,
// Upgrade, Sec-WebSocket-Version and Sec-WebSocket-Key.
asio::awaitable<Outcome> upgrade(Opened opened, const Target& t, uint64_t timeout_ms) {
  auto impl = std::make_unique<WsStream::Impl>(std::move(opened.stream));
  impl->local = opened.local;
  impl->read_local = std::move(opened.read_local);
  impl->transport = opened.transport;
  impl->timeout_ms = timeout_ms;
  impl->ws.set_option(ws::stream_base::decorator(
      [](ws::request_type& req) { req.set(beast::http::field::connection, "Upgrade"); }));
  impl->ws.read_message_max(kMaxMessage);
  ws::response_type response;
  auto [ec] = co_await impl->ws.async_handshake(response, t.host_header, t.request_target,
                                                asio::as_tuple(asio::use_awaitable));
  if (ec == ws::error::upgrade_declined) {
    ClientError e{ClientError::Kind::Http, fmt::format("{} {}", response.result_int(), std::string(response.reason()))};
    e.status = response.result_int();
    co_return e;
  }
  if (ec) co_return classify(ec, ec.message());
  impl->ws.binary(true);
  co_return std::move(impl);
}

// The direct path: each resolved address in turn, Nagle left on, TLS, upgrade.
asio::awaitable<Outcome> connect_direct(Target t, Connector c, uint64_t timeout_ms) {
  // A URL the client cannot open ends the connect at once: no TLS fallback.
  if (!t.secure() && t.scheme != "ws")
    co_return Error::io(IoKind::InvalidInput, ClientError{ClientError::Kind::Url, "URL scheme not supported"}.display());
  const uint16_t port = t.port.value_or(t.secure() ? 443 : 80);
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, found] =
      co_await resolver.async_resolve(t.bare_host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return classify(rec, rec.message());
  if (found.empty()) co_return ClientError{ClientError::Kind::Io, "could not resolve to any address"};
  Socket socket(ex);
  beast::error_code last;
  for (const auto& entry : found) {
    boost::system::error_code ignored;
    socket.close(ignored);
    auto [ec] = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    last = ec;
    if (!ec) break;
  }
  if (last) co_return classify(last, last.message());
  Opened opened{nullptr, {}, Transport::Tcp, {}};
  // The local address is read from the connected socket once the connection
  // is up (the socket stays where it is, under the layers).
  auto reader_of = [](Socket& s) {
    return [&s]() -> Result<SocketAddress> {
      boost::system::error_code ec;
      const auto here = s.local_endpoint(ec);
      if (ec) return bytes_codec::error_from_asio(ec);
      return tcp::from_endpoint(here);
    };
  };
  if (t.secure()) {
    auto tls = co_await tls_over(std::move(socket), t, c);
    if (auto* e = std::get_if<ClientError>(&tls)) co_return std::move(*e);
    opened.stream = std::get<std::unique_ptr<tcp::DuplexStream>>(std::move(tls));
    auto& layered = static_cast<tcp::DuplexOf<ssl::stream<Socket>>&>(*opened.stream);
    opened.read_local = reader_of(layered.stream().next_layer());
    opened.transport = Transport::Tls;
  } else {
    auto plain = std::make_unique<tcp::DuplexOf<Socket>>(std::move(socket));
    opened.read_local = reader_of(plain->stream());
    opened.stream = std::move(plain);
  }
  co_return co_await upgrade(std::move(opened), t, timeout_ms);
}

// Whether the tunnel goes behind BoxedIoStream: a "wss://" URL, the platform
// TLS, and a proxy text that is an http or https URL.
bool wraps(const std::string& url_text, TlsType type, const std::string& proxy_text) {
  if (url_text.rfind("wss://", 0) != 0 || type != TlsType::NativeTls) return false;
  auto parsed = url::parse(proxy_text);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

}  // namespace

// The proxied path: the tunnel of the proxy logic, wrapped where the rule says,
// then TLS and the upgrade over it.
asio::awaitable<Outcome> connect_through_proxy(std::string url_text, Target t, std::string target,
                                               std::optional<SocketAddress> local, config::Socks5Server setting,
                                               uint64_t timeout_ms, TlsType type, Connector c) {
  const std::string proxy_text = setting.proxy;
  auto p = proxy::proxy_of_setting(std::move(setting), timeout_ms);
  if (!p) co_return std::move(p).error();
  auto tunnel = co_await proxy::connect(*p, std::move(target), std::move(local));
  if (!tunnel) co_return std::move(tunnel).error();
  Opened opened{std::move(tunnel->stream), tunnel->local, Transport::Tunnel, {}};
  const bool wrap = wraps(url_text, type, proxy_text);
  if (wrap) opened.stream = std::make_unique<BoxedIoStream>(std::move(opened.stream));
  if (t.secure()) {
    auto tls = co_await tls_over(tcp::OwnedDuplex(std::move(opened.stream)), t, c);
    if (auto* e = std::get_if<ClientError>(&tls)) co_return std::move(*e);
    opened.stream = std::get<std::unique_ptr<tcp::DuplexStream>>(std::move(tls));
    opened.transport = wrap ? Transport::TlsOverBoxedTunnel : Transport::TlsOverTunnel;
  }
  co_return co_await upgrade(std::move(opened), t, timeout_ms);
}

std::string_view transport_name(Transport t) {
  switch (t) {
    case Transport::Tcp: return "tcp";
    case Transport::Tls: return "tls";
    case Transport::Tunnel: return "tunnel";
    case Transport::TlsOverTunnel: return "tls over tunnel";
    case Transport::TlsOverBoxedTunnel: return "tls over boxed tunnel";
  }
  return "tcp";
}

asio::awaitable<Result<WsStream>> connect_with_fallback(Attempt a) {
  auto target = target_of(a.url);
  if (!target) co_return std::move(target).error();
  auto connector = connector_for(a);
  if (!connector) co_return std::move(connector).error();

  std::optional<Outcome> outcome;
  if (!a.proxy) {
    auto op = connect_direct(*target, *connector, a.timeout_ms);
    auto r = co_await proxy::within(a.timeout_ms, std::move(op));
    if (!r) co_return deadline_elapsed();
    outcome.emplace(std::move(*r));
  } else {
    if (target->host.empty()) co_return Error::io(IoKind::InvalidInput, "Invalid WebSocket URL: no host");
    uint16_t port = 0;
    if (target->port) {
      port = *target->port;
    } else if (target->scheme == "ws" || target->scheme == "wss") {
      port = target->secure() ? 443 : 80;
    } else {
      co_return Error::io(IoKind::InvalidInput, "Invalid WebSocket URL scheme");
    }
    std::string hostport = fmt::format("{}:{}", target->host, port);
    auto op = connect_through_proxy(a.url, *target, std::move(hostport), a.local, *a.proxy, a.timeout_ms, a.tls_type,
                                    *connector);
    auto r = co_await proxy::within(a.timeout_ms, std::move(op));
    if (!r) co_return deadline_elapsed();
    outcome.emplace(std::move(*r));
  }

  if (auto* e = std::get_if<Error>(&*outcome)) co_return std::move(*e);
  if (auto* impl = std::get_if<std::unique_ptr<WsStream::Impl>>(&*outcome)) {
    // The success is recorded first; a local address that cannot be read then
    // fails the connect all the same.
    tls::upsert_tls_cache(a.url, a.tls_type, a.accept.value_or(false));
    if ((*impl)->read_local) {
      auto local = (*impl)->read_local();
      if (!local) co_return std::move(local).error();
      (*impl)->local = *local;
    }
    co_return WsStream(std::move(*impl));
  }
  const ClientError error = std::get<ClientError>(std::move(*outcome));
  std::optional<Attempt> next;
  if (a.tls_type == TlsType::BuiltinTls && !a.accept) {
    QX_WARN(kTarget, "WebSocket connection to {} with the built-in TLS failed: {}; retrying accepting invalid certificates",
            a.url, error.debug());
    next = a;
    next->accept = true;
  } else if (a.tls_type == TlsType::NativeTls && !a.accept) {
    QX_WARN(kTarget, "WebSocket connection to {} with the native TLS failed: {}; retrying accepting invalid certificates",
            a.url, error.debug());
    next = a;
    next->accept = true;
  } else if (a.tls_type == TlsType::BuiltinTls && !a.tls_type_from_cache) {
    QX_WARN(kTarget, "WebSocket connection to {} with the built-in TLS failed: {}; falling back to the native TLS",
            a.url, error.debug());
    next = a;
    next->tls_type = TlsType::NativeTls;
    next->accept = a.starting_accept;
    next->tls_type_from_cache = false;
  }
  if (next) {
    // The replacement attempt lives in its own frame, with a full time-out.
    auto op = connect_with_fallback(std::move(*next));
    co_return co_await std::move(op);
  }
  QX_ERROR(kTarget, "WebSocket connection failed with tls_type {}: {}, {}", tls::tls_type_name(a.tls_type), a.url,
           error.debug());
  if (error.kind == ClientError::Kind::Http && error.status >= 300 && error.status <= 399)
    co_return Error(
        fmt::format("WebSocket connection failed ({}). The server may not support WebSocket.", error.display()));
  co_return Error(fmt::format("WebSocket error: {}", error.display()));
}

asio::awaitable<Result<WsStream>> WsStream::connect(std::string url, std::optional<SocketAddress> local,
                                                    uint64_t timeout_ms) {
  Attempt a;
  a.url = std::move(url);
  a.local = std::move(local);
  a.proxy = config::Config::get_socks();
  a.timeout_ms = timeout_ms;
  const auto cached = tls::get_cached_tls_type(a.url);
  a.tls_type = cached.value_or(TlsType::BuiltinTls);
  a.tls_type_from_cache = cached.has_value();
  a.accept = tls::get_cached_tls_accept_invalid_cert(a.url);
  a.starting_accept = a.accept;
  co_return co_await connect_with_fallback(std::move(a));
}

WsStream::WsStream(std::unique_ptr<Impl> impl) : impl_(std::shared_ptr<Impl>(std::move(impl))) {}
WsStream::WsStream(WsStream&&) noexcept = default;
WsStream& WsStream::operator=(WsStream&&) noexcept = default;
WsStream::~WsStream() {
  // A read still running ends with the connection and then lets the state go.
  if (impl_ && impl_->reading) impl_->ws.next_layer().inner().close();
}

const SocketAddress& WsStream::local_addr() const { return impl_->local; }
Transport WsStream::transport() const { return impl_->transport; }
void WsStream::set_keys(tcp::SessionKeys keys) { impl_->keys.emplace(std::move(keys)); }

asio::awaitable<Status> WsStream::send_raw(std::span<const uint8_t> bytes) {
  if (!impl_->keys) co_return co_await send_bytes(bytes);
  Bytes sealed = impl_->keys->encrypt(bytes);
  co_return co_await send_bytes(sealed.span());
}

namespace {
asio::awaitable<Status> write_message(ws::stream<tcp::OwnedDuplex>& socket, std::span<const uint8_t> bytes) {
  auto [ec, n] = co_await socket.async_write(asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::io(IoKind::Other, ec.message());
  co_return ok();
}
}  // namespace

asio::awaitable<Status> WsStream::send_bytes(std::span<const uint8_t> bytes) {
  impl_->ws.binary(true);
  if (impl_->timeout_ms == 0) co_return co_await write_message(impl_->ws, bytes);
  auto op = write_message(impl_->ws, bytes);
  auto r = co_await proxy::within(impl_->timeout_ms, std::move(op));
  if (!r) co_return deadline_elapsed();
  co_return std::move(*r);
}

namespace {

// Reads one whole message into the state's buffer and leaves the result there.
asio::awaitable<void> read_message(std::shared_ptr<WsStream::Impl> s) {
  beast::error_code ec;
  do {
    auto [e, n] = co_await s->ws.async_read_some(s->message, kReadStep, asio::as_tuple(asio::use_awaitable));
    ec = e;
  } while (!ec && !s->ws.is_message_done());
  s->done = WsStream::Impl::Read{ec, s->ws.got_text()};
  s->reading = false;
  s->wake.cancel();
}

// How the connection ended, when a read error is one of the ways a peer ends it:
// a close message, the end of the TCP stream, or a TLS peer dropping TCP without
// its closing alert.
bool is_end(const beast::error_code& ec) {
  return ec == ws::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

}  // namespace

asio::awaitable<Result<std::optional<Bytes>>> WsStream::next() {
  const std::shared_ptr<Impl> keep = impl_;
  Impl& s = *keep;
  if (s.ended) co_return std::optional<Bytes>();
  if (!s.done) {
    if (!s.reading) {
      s.reading = true;
      asio::co_spawn(s.ws.get_executor(), read_message(keep), pvk_common::log::Detached{});
    }
    while (!s.done) {
      s.wake.expires_at(asio::steady_timer::time_point::max());
      (void)co_await s.wake.async_wait(asio::as_tuple(asio::use_awaitable));
      // Given up by the caller (a deadline), even as the read completes: the
      // read goes on, and its result is the next call's.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return std::optional<Bytes>();
    }
  }
  const Impl::Read r = *s.done;
  s.done.reset();
  if (r.ec) {
    s.message.clear();
    s.ended = true;
    if (is_end(r.ec)) co_return std::optional<Bytes>();
    QX_ERROR(kTarget, "{}", r.ec.message());
    co_return Error::io(IoKind::Other, fmt::format("WebSocket protocol error: {}", r.ec.message()));
  }
  Bytes frame = s.message.take();
  if (r.text) {
    if (s.keys) co_return Error::io(IoKind::InvalidData, "WebSocket text frame received after encryption was enabled");
    co_return std::optional<Bytes>(std::move(frame));
  }
  if (s.keys) {
    if (Status st = s.keys->decrypt(frame); !st) co_return std::move(st).error();
  }
  co_return std::optional<Bytes>(std::move(frame));
}

asio::awaitable<Result<std::optional<Bytes>>> WsStream::next_timeout(uint64_t ms) {
  auto op = next();
  auto r = co_await proxy::within(ms, std::move(op));
  if (!r) co_return std::optional<Bytes>();
  co_return std::move(*r);
}

}  // namespace pvk_common::websocket
