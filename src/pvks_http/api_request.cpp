/*
 * Posts API requests over HTTP or, for a permitted host, as a message through the rendezvous
 * server. api_post chooses the route: the TCP proxy alone when that is configured, otherwise HTTP
 * first with the proxy as fallback after a transport error or a status of 500 and up. The HTTP
 * route starts from the TLS choice cached for the URL, retries with other choices and caches the
 * one that got a response. The proxy route runs connect, securing, send and read under a single
 * deadline.
 */
#include "src/pvks_http/api_request.h"

#include <fmt/core.h>

#include <memory>

#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/config/password_security.h"
#include "libs/pvk_common/deadline.h"
#include "libs/pvk_common/log/throttle.h"
#include "libs/pvk_common/proxy_connect.h"
#include "libs/pvk_common/socket_client.h"
#include "libs/pvk_common/socket_client_tcp.h"
#include "libs/pvk_common/url/url.h"
#include "src/pvks_http/api_server.h"
#include "src/pvks_http/rendezvous_key.h"

namespace libquendrix::pvks_http {

namespace asio = boost::asio;
namespace protos = pvk_common::protos;
namespace tls = pvk_common::tls;
namespace http = http_client;
using pvk_common::Error;
using pvk_common::Result;
using pvk_common::config::Config;

namespace {

constexpr const char* kTarget = "libquendrix::common";
// Limits the connect step alone; the deadline in rendezvous_http_proxy runs over the whole
// exchange, this step included.
constexpr uint64_t kProxyConnectMs = 18'000;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Matches the end of the path, so a prefix before it still counts, and a URL that does not parse
// is no heartbeat. The answer only decides whether log lines are throttled, not how a request is
// sent.
bool is_heartbeat(std::string_view url) {
  auto u = pvk_common::url::parse(url);
  if (!u) return false;
  const std::string_view path = u->path;
  constexpr std::string_view kHeartbeat = "/api/heartbeat";
  return path.size() >= kHeartbeat.size() && path.substr(path.size() - kHeartbeat.size()) == kHeartbeat;
}

// "Name: value" split at its first ": ".
std::optional<std::pair<std::string, std::string>> split_header(std::string_view header) {
  // Only the first separator splits: "a: b: c" gives "a" and "b: c". Without a space after the
  // colon there is no match, and the callers then leave the header out.
  const size_t at = header.find(": ");
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(header.substr(0, at)), std::string(header.substr(at + 2))};
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The equal sizes checked above keep b[i] in range. The casts matter because std::tolower is
  // undefined for negative char values.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string outcome_text(const HttpOutcome& o) {
  if (auto* a = std::get_if<HttpAnswer>(&o)) return fmt::format("status {}", a->status);
  return std::get<Error>(o).message();
}

// The status is lost here: a 503 answer comes out as a successful result holding its body, and
// only a transport error stays an Error.
Result<std::string> as_result(HttpOutcome o) {
  if (auto* a = std::get_if<HttpAnswer>(&o)) return std::move(a->body);
  return std::get<Error>(std::move(o));
}

// One connection carries one request and one response. The parameters are values because the
// coroutine uses them after suspending, when a caller's temporaries may be gone.
asio::awaitable<Result<protos::HttpProxyResponse>> proxy_exchange(std::string address, std::string method,
                                                                  std::string path,
                                                                  std::vector<protos::HttpHeader> headers,
                                                                  std::string body) {
  auto connected = co_await pvk_common::socket_client::connect_tcp(address, kProxyConnectMs);
  if (!connected) co_return std::move(connected).error();
  pvk_common::stream::Stream& s = *connected;
  std::string key = rendezvous_public_key();
  if (Config::get_option("allow-websocket") != "Y") {
    auto secured = co_await secure_rendezvous_stream(s, std::move(key));
    if (!secured) co_return std::move(secured).error();
    // Securing can fail in two ways, as an error or as a plain false; both stop here, before the
    // headers and body are sent.
    if (!*secured) co_return Error("The connection to the rendezvous server could not be secured for the TCP proxy");
  }
  protos::RendezvousMessage request;
  auto& r = request.mut_http_proxy_request();
  for (char& c : method) c = char(std::toupper(static_cast<unsigned char>(c)));
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = std::move(headers);
  r.body = protos::Bytes::copy_of(body);
  if (auto st = co_await s.send(request); !st) co_return std::move(st).error();
  // The outer result reports a read error, while an empty frame inside a good result means the
  // peer closed without answering.
  auto frame = co_await s.next();
  if (!frame) co_return Error(fmt::format("TCP proxy read error: {}", frame.error().message()));
  if (!*frame) co_return Error("TCP proxy connection closed without response");
  auto answer = protos::RendezvousMessage::parse_from_bytes((**frame).span());
  if (!answer) co_return std::move(answer).error();
  // The first frame has to be the response; another kind of message ends the exchange instead of
  // being skipped.
  if (!answer->has_http_proxy_response()) co_return Error("Unexpected response from TCP proxy");
  co_return answer->http_proxy_response();
}

}  // namespace

// A content type from the caller replaces the JSON default, and any other header is added after
// it. So "content-type: text/plain" gives one header, "X-Token: t" gives two, and text that does
// not split gives the default alone.
std::vector<protos::HttpHeader> proxy_headers(std::string_view header) {
  auto split = split_header(header);
  if (split && equal_ignoring_case(split->first, "content-type")) return {protos::HttpHeader{split->first, split->second}};
  std::vector<protos::HttpHeader> out{protos::HttpHeader{"Content-Type", "application/json"}};
  if (split) out.push_back(protos::HttpHeader{split->first, split->second});
  return out;
}

// Permits the proxy only when an API server is set, is not a public one, and has the same host as
// the URL. Port, scheme and path play no part in the comparison.
bool tcp_proxy_allowed(std::string_view url) {
  const std::string api = get_api_server(pvk_common::ui_interface::cached_option("api-server"),
                                         pvk_common::ui_interface::cached_option("custom-rendezvous-server"));
  if (api.empty() || is_public_server_url(api)) return false;
  auto a = pvk_common::url::parse(url);
  auto b = pvk_common::url::parse(api);
  if (!a || !b || !a->host || !b->host) return false;
  return equal_ignoring_case(*a->host, *b->host);
}

// Built from scheme, host, port and path only, which keeps the query out of the log.
std::string url_for_log(std::string_view url) {
  auto u = pvk_common::url::parse(url);
  if (!u) return "<invalid-url>";
  std::string out = fmt::format("{}://{}", u->scheme, u->host.value_or(""));
  if (u->port) fmt::format_to(std::back_inserter(out), ":{}", *u->port);
  out += u->path;
  return out;
}

// Calls itself to step through the TLS choices; an empty tls_type or accept means that choice is
// still open. With both empty the attempts are built-in TLS with accept false, built-in with true,
// native with false, native with true. With accept given as false and tls_type empty there are
// two, built-in and then native, both with false.
asio::awaitable<http::HttpResult> http_post_request(std::string url, std::string body, std::string header,
                                                    std::string cache_url, std::optional<tls::TlsType> tls_type,
                                                    std::optional<bool> accept, std::optional<bool> first_accept) {
  const tls::TlsType flavour = tls_type.value_or(tls::TlsType::BuiltinTls);
  const bool accepting = accept.value_or(false);
  std::vector<std::string> headers;
  if (auto split = split_header(header)) headers.push_back(fmt::format("{}: {}", split->first, split->second));
  headers.push_back("Content-Type: application/json");
  auto send = http::create_http_client(flavour, accepting).async_send("POST", url, body, headers);
  http::HttpResult result = co_await std::move(send);
  // A response of any status shows that this TLS choice connects, so even a 500 is cached and ends
  // the retries.
  if (std::holds_alternative<http::Response>(result)) {
    tls::upsert_tls_cache(cache_url, flavour, accepting);
    co_return result;
  }
  const http::HttpError error = std::get<http::HttpError>(result);
  // Tests whether the optionals are set, not their values: accept holding false counts as settled.
  // Once both are set no retry is left, which ends the recursion.
  if (!error.request_level || (tls_type && accept)) co_return result;
  const bool heartbeat = is_heartbeat(url);
  if (!accept) {
    if (heartbeat) {
      QX_WARN_THROTTLED(600, kTarget, "HTTP request failed: {}, try again, danger accept invalid cert", error.message);
    } else {
      QX_WARN(kTarget, "HTTP request failed: {}, try again, danger accept invalid cert", error.message);
    }
    // tls_type is passed on unchanged: if it is still empty, a further failure can go on to native
    // TLS.
    auto next = http_post_request(std::move(url), std::move(body), std::move(header), std::move(cache_url), tls_type,
                                  true, first_accept);
    co_return co_await std::move(next);
  }
  if (heartbeat) {
    QX_WARN_THROTTLED(600, kTarget, "HTTP request failed: {}, try again with the native TLS", error.message);
  } else {
    QX_WARN(kTarget, "HTTP request failed: {}, try again with the native TLS", error.message);
  }
  // Passing first_accept as accept undoes the true set by the retry above, so native TLS starts
  // from the caller's own setting.
  auto next = http_post_request(std::move(url), std::move(body), std::move(header), std::move(cache_url),
                                tls::TlsType::NativeTls, first_accept, first_accept);
  co_return co_await std::move(next);
}

asio::awaitable<HttpOutcome> http_post_with_status(std::string url, std::string body, std::string header) {
  std::string cache_url = url;
  // The cache key names the end that TLS is spoken with. For a plain target behind an https proxy
  // that is the proxy, not the target.
  if (starts_with(url, "ws://") || starts_with(url, "http://")) {
    if (auto socks = Config::get_socks(); socks && starts_with(socks->proxy, "https://")) cache_url = socks->proxy;
  }
  const auto tls_type = tls::get_cached_tls_type(cache_url);
  const auto accept = tls::get_cached_tls_accept_invalid_cert(cache_url);
  // The second accept becomes first_accept, which stays the same through the retries while the
  // first one changes.
  auto op = http_post_request(std::move(url), std::move(body), std::move(header), std::move(cache_url), tls_type,
                              accept, accept);
  http::HttpResult result = co_await std::move(op);
  if (auto* e = std::get_if<http::HttpError>(&result)) co_return Error(e->message);
  auto& response = std::get<http::Response>(result);
  co_return HttpAnswer{uint16_t(response.status), std::move(response.body)};
}

asio::awaitable<Result<protos::HttpProxyResponse>> rendezvous_http_proxy(std::string method, std::string url,
                                                                        std::vector<protos::HttpHeader> headers,
                                                                        std::string body) {
  const std::string server = Config::get_rendezvous_server();
  if (server.empty()) co_return Error("No rendezvous server configured for TCP proxy");
  std::string address = pvk_common::socket_client::ensure_port(server, 21116);
  auto u = pvk_common::url::parse(url);
  if (!u) co_return std::move(u).error();
  std::string path = u->path;
  // The proxy message carries path and query but no host: path "/api/x" with query "a=1" is sent
  // as "/api/x?a=1".
  if (u->query) path += "?" + *u->query;
  if (is_heartbeat(url)) {
    QX_LOG_THROTTLED(pvk_common::log::Level::Debug, 600, kTarget, "Sending {} {} via TCP proxy to {}", method, u->path,
                     address);
  } else {
    QX_DEBUG(kTarget, "Sending {} {} via TCP proxy to {}", method, u->path, address);
  }
  // Moves method and address away, so the log lines that read them have to stay above.
  auto op = proxy_exchange(std::move(address), std::move(method), std::move(path), std::move(headers), std::move(body));
  // The outer result is empty when time ran out; the inner one is the exchange's own success or
  // error.
  auto r = co_await pvk_common::proxy::within(api_request_env().get()->tcp_proxy_deadline_ms, std::move(op));
  if (!r) co_return pvk_common::deadline_elapsed();
  co_return std::move(*r);
}

asio::awaitable<Result<std::string>> proxy_post(std::string url, std::string body, std::string header) {
  auto headers = proxy_headers(header);
  auto op = rendezvous_http_proxy("POST", std::move(url), std::move(headers), std::move(body));
  auto r = co_await std::move(op);
  if (!r) co_return std::move(r).error();
  // The exchange can succeed and still carry an error text from the other side, which is turned
  // into a failure here.
  if (!r->error.empty()) co_return Error(fmt::format("TCP proxy error: {}", r->error));
  co_return pvk_common::utf8_lossy(r->body.view());
}

asio::awaitable<Result<std::string>> api_post(std::string url, std::string body, std::string header) {
  const bool raw_tcp = pvk_common::config::builtin_settings().get("use-raw-tcp-for-api").value_or("") == "Y";
  const bool websocket = Config::get_option("allow-websocket") == "Y";
  // On this route the proxy's result is final: an error goes to the caller without an HTTP
  // attempt.
  if (raw_tcp && !websocket && tcp_proxy_allowed(url)) {
    auto op = proxy_post(std::move(url), std::move(body), std::move(header));
    co_return co_await std::move(op);
  }
  // Passes copies, because the fallback below needs the same url, body and header again.
  auto attempt = http_post_with_status(url, body, header);
  HttpOutcome outcome = co_await std::move(attempt);
  // A 404 is final and returns its body as success; a 500 goes on to the fallback check.
  if (auto* a = std::get_if<HttpAnswer>(&outcome); a && a->status <= 499) co_return std::move(a->body);
  if (websocket || !tcp_proxy_allowed(url)) co_return as_result(std::move(outcome));
  const bool heartbeat = is_heartbeat(url);
  if (heartbeat) {
    QX_WARN_THROTTLED(600, kTarget, "HTTP POST to {} failed or 5xx (result: {}), trying TCP proxy fallback",
                      url_for_log(url), outcome_text(outcome));
  } else {
    QX_WARN(kTarget, "HTTP POST to {} failed or 5xx (result: {}), trying TCP proxy fallback", url_for_log(url),
            outcome_text(outcome));
  }
  auto fallback = proxy_post(url, std::move(body), std::move(header));
  auto proxied = co_await std::move(fallback);
  if (proxied) co_return std::move(*proxied);
  if (heartbeat) {
    QX_WARN_THROTTLED(600, kTarget, "TCP proxy fallback also failed: {}", proxied.error().message());
  } else {
    QX_WARN(kTarget, "TCP proxy fallback also failed: {}", proxied.error().message());
  }
  // When both routes fail the caller gets the HTTP outcome, and the proxy's error appears only in
  // the log.
  co_return as_result(std::move(outcome));
}

// The slot starts with a default environment. rendezvous_http_proxy reads it on each call, so a
// replacement applies from the next request on.
sys::Replaceable<ApiRequestEnv>& api_request_env() {
  static sys::Replaceable<ApiRequestEnv> slot(std::make_shared<ApiRequestEnv>());
  return slot;
}

}  // namespace libquendrix::pvks_http
