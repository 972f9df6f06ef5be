/*
 * Answers HTTP or HTTPS requests on a loopback port from a table of canned replies, all on one
 * thread that runs the io_context. The accept loop gives each connection its own coroutine, which
 * does the TLS handshake if there is a context, reads one request, records it under its method and
 * path, and then plays out the mode of the matching reply. The caller's thread fills the table and
 * reads the records through the same mutex-guarded maps. A reply has to be set before the request
 * that should get it arrives, or the client sees a 404.
 */
#include "tests/support/https_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <thread>
#include <tuple>

#include "libs/pvk_common/log/detached.h"

namespace qx_test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

struct HttpsServer::State {
  asio::io_context io;
  // Port 0 lets the kernel pick a free port. The acceptor listens from construction on, so clients
  // can connect before the thread runs. It is built from io and so must be declared after it.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::unique_ptr<asio::ssl::context> tls;
  std::thread thread;
  // Guards the four maps below, which the server thread and the callers' threads share. The TLS
  // context needs no lock because it is set up before the thread starts.
  mutable std::mutex mu;
  std::map<std::string, Reply> replies;
  std::map<std::string, int> counts;
  std::map<std::string, http::request<http::string_body>> last;
  std::map<std::string, std::vector<std::string>> bodies;
};

namespace {

using State = HttpsServer::State;

// Drops the query, so "GET" with "/a?x=1" gives "GET /a"; without a '?' the whole target stays.
// Recording and lookup both go through here and so agree on keys.
std::string key_of(const std::string& method, std::string_view target) {
  return method + " " + std::string(target.substr(0, target.find('?')));
}

// A template so that the same code serves a plain socket and a TLS stream.
template <class Stream>
asio::awaitable<void> serve_request(std::shared_ptr<State> st, Stream& stream) {
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [rec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return;
  const std::string key = key_of(std::string(req.method_string()), req.target());
  HttpsServer::Reply reply{404, "not here", "", HttpsServer::Reply::Mode::Answer};
  {
    // The request is recorded before anything is sent, so a client that has its answer already
    // finds it counted. The reply is copied out so that the lock is released before the next
    // co_await, where other coroutines on this thread may want it.
    std::lock_guard lock(st->mu);
    ++st->counts[key];
    st->last[key] = req;
    st->bodies[key].push_back(req.body());
    if (auto it = st->replies.find(key); it != st->replies.end()) reply = it->second;
  }
  if (reply.mode == HttpsServer::Reply::Mode::CloseEarly) co_return;
  if (reply.mode == HttpsServer::Reply::Mode::Hang) {
    // Keeps the connection open without a byte sent; stopping the io_context in the destructor
    // cuts the wait short.
    asio::steady_timer forever(st->io, std::chrono::hours(1));
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  if (reply.mode == HttpsServer::Reply::Mode::StallMidBody) {
    // The head and half the body, then nothing.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    // Integer division: a 5-byte body is announced as 5 bytes but only 2 are sent, so the client
    // keeps waiting for the rest.
    head += reply.body.substr(0, reply.body.size() / 2);
    co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    asio::steady_timer forever(st->io, std::chrono::hours(1));
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  if (reply.mode == HttpsServer::Reply::Mode::Trickle) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    // A failed write, of the head or of any byte, ends the loop, so a client that hung up is not
    // fed further. The pause comes before each byte: 10 bytes at 100 ms take about a second.
    for (size_t i = 0; !wec && i < reply.body.size(); ++i) {
      asio::steady_timer pause(st->io, std::chrono::milliseconds(reply.trickle_ms));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      std::tie(wec, wn) =
          co_await asio::async_write(stream, asio::buffer(&reply.body[i], 1), asio::as_tuple(asio::use_awaitable));
    }
    co_return;
  }
  http::response<http::string_body> res{http::status(reply.status), req.version()};
  if (!reply.reason.empty()) res.reason(reply.reason);
  if (!reply.location.empty()) res.set(http::field::location, reply.location);
  res.set(http::field::content_type, "application/json");
  // Tells the client that the connection ends here, since only one request is read from it.
  res.keep_alive(false);
  res.body() = reply.body;
  // Derives Content-Length from the body, so it has to follow the body's assignment.
  res.prepare_payload();
  co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> serve(std::shared_ptr<State> st, tcp::socket socket) {
  if (!st->tls) {
    co_await serve_request(st, socket);
    co_return;
  }
  asio::ssl::stream<tcp::socket> tls(std::move(socket), *st->tls);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await serve_request(st, tls);
  // Also reached after a reply that closes early, so over TLS that client gets a TLS closure
  // rather than a bare disconnect.
  co_await tls.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
  while (true) {
    auto [ec, s] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Spawned rather than awaited, so a reply that hangs does not hold up the next accept.
    asio::co_spawn(st->io, serve(st, std::move(s)), pvk_common::log::Detached{});
  }
}

}  // namespace

HttpsServer::HttpsServer(const std::string& cert, const std::string& key) : state_(std::make_shared<State>()) {
  if (!cert.empty()) {
    state_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(cert);
    state_->tls->use_private_key_file(key, asio::ssl::context::pem);
  }
  // Spawned before the thread starts: with no work queued, run() would return at once and nothing
  // would be served.
  asio::co_spawn(state_->io, accept_loop(state_), pvk_common::log::Detached{});
  state_->thread = std::thread([st = state_] { st->io.run(); });
}

HttpsServer::~HttpsServer() {
  // Makes run() return without waiting for pending timers, which may have an hour left; otherwise
  // the join would wait for them.
  state_->io.stop();
  state_->thread.join();
}

uint16_t HttpsServer::port() const { return state_->acceptor.local_endpoint().port(); }

void HttpsServer::set(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->replies[key_of(method, path)] = std::move(reply);
}

int HttpsServer::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->counts.find(key_of(method, path));
  return it == state_->counts.end() ? 0 : it->second;
}

// Gives "" both for no request and for an empty body; count() tells the two apart.
std::string HttpsServer::last_body(const std::string& method, const std::string& path) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->last.find(key_of(method, path));
  return it == state_->last.end() ? "" : it->second.body();
}

std::vector<std::string> HttpsServer::bodies(const std::string& method, const std::string& path) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->bodies.find(key_of(method, path));
  return it == state_->bodies.end() ? std::vector<std::string>() : it->second;
}

std::string HttpsServer::last_header(const std::string& method, const std::string& path,
                                     const std::string& name) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->last.find(key_of(method, path));
  if (it == state_->last.end()) return "";
  // Beast compares field names without regard to case. A missing header and an empty one both give
  // "".
  auto field = it->second.find(name);
  return field == it->second.end() ? "" : std::string(field->value());
}

}  // namespace qx_test
