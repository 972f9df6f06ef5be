#include "src/pvks_http/http_client.h"

#include <fmt/core.h>

#include "libs/pvk_common/base/blocking.h"
#include "libs/pvk_common/base/secret.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/proxy.h"
#include "libs/pvk_common/url/url.h"
#include "libs/pvk_common/verifier.h"
#include "libs/pvk_common/named_pool.h"
#include "src/pvks_http/transport.h"

namespace libquendrix::pvks_http::http_client {

namespace asio = boost::asio;
namespace tls = pvk_common::tls;
using pvk_common::Error;

namespace {

constexpr const char* kTarget = "libquendrix::pvks_http::http_client";

std::string escape_percent(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += "%25";
    else out += c;
  }
  return out;
}

// The request handed to the transport, with everything it needs from the
// program resolved: the roots of the TLS flavour, the proxy credentials in the
// library's form (wiped when the request goes), the connect-to list.
struct Prepared {
  Request request;
  std::string ca;
  std::string proxy_username;
  std::string proxy_password;
  explicit Prepared(const ClientSettings& s) {
    request.settings = &s;
    if (s.tls != TlsType::Plain) {
      ca = s.tls == TlsType::BuiltinTls ? pvk_common::verifier::builtin_ca_bundle()
                                        : pvk_common::verifier::platform_ca_bundle();
      request.ca = ca;
    }
    if (!s.proxy.empty() && !s.proxy_username.empty() && !s.proxy_password.empty()) {
      proxy_username = escape_percent(s.proxy_username);
      proxy_password = escape_percent(s.proxy_password);
      request.proxy_username = proxy_username.c_str();
      request.proxy_password = proxy_password.c_str();
    }
    request.connect_to = http_client_env().get()->connect_to;
  }
  ~Prepared() { pvk_common::wipe(proxy_password); }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
};

const char* standard_reason(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

pvk_common::WorkerPool& request_pool() {
  static pvk_common::WorkerPool pool("http-request", 4);
  return pool;
}

}  // namespace

std::string Response::status_text() const {
  const std::string phrase = reason.empty() ? standard_reason(status) : reason;
  return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

Client Client::with_timeouts(uint64_t connect_ms, uint64_t total_ms, uint64_t stall_seconds) const {
  ClientSettings s = settings_;
  s.connect_timeout_ms = connect_ms;
  s.timeout_ms = total_ms;
  s.stall_seconds = stall_seconds;
  return Client(std::move(s));
}

Client Client::with_https_redirects_only() const {
  ClientSettings s = settings_;
  s.https_redirects_only = true;
  return Client(std::move(s));
}

HttpResult Client::get_streamed(std::string_view url, BodySink& sink) const { return perform("GET", url, {}, {}, &sink); }

HttpResult Client::send(std::string_view method, std::string_view url, std::string_view body,
                        const std::vector<std::string>& headers) const {
  return perform(method, url, body, headers, nullptr);
}

HttpResult Client::perform(std::string_view method, std::string_view url, std::string_view body,
                           const std::vector<std::string>& headers, BodySink* sink) const {
  pvk_common::assert_blocking_allowed("HTTP request");
  Prepared prepared(settings_);
  Request& request = prepared.request;
  request.method = method;
  request.url = url;
  request.body = body;
  request.headers = &headers;
  request.sink = sink;
  auto used = transport();
  if (!used) return HttpError{false, fmt::format("error sending request for url ({}): no HTTP transport is installed", url)};
  return used->perform(request);
}

namespace {
}  // namespace

asio::awaitable<HttpResult> Client::async_send(std::string method, std::string url, std::string body,
                                               std::vector<std::string> headers) const {
  // Not a coroutine itself: the client is copied now, so a temporary client may
  // go before the request runs. The request blocks a pool thread, never the
  // caller's runtime.
  ClientSettings bounded = settings_;
  const auto env = http_client_env().get();
  if (bounded.connect_timeout_ms == 0) bounded.connect_timeout_ms = env->async_connect_ms;
  if (bounded.timeout_ms == 0) bounded.timeout_ms = env->async_total_ms;
  return pvk_common::run_on_pool(
      [](const asio::any_io_executor&) -> pvk_common::WorkerPool& { return request_pool(); },
      [self = Client(std::move(bounded)), method = std::move(method), url = std::move(url), body = std::move(body),
       headers = std::move(headers)] { return self.send(method, url, body, headers); });
}

namespace {

// The ladder of the client build: the settings, or the default client's when a
// proxy or TLS setting cannot be honoured (logged at info level).
Client build(TlsType tls_type, bool accept_invalid, uint64_t timeout_ms) {
  const Client fallback(ClientSettings{TlsType::Plain, false, "", "", "", 0, timeout_ms});
  ClientSettings s{tls_type, accept_invalid, "", "", "", 0, timeout_ms};
  auto try_build = [](const ClientSettings& settings) -> std::optional<std::string> {
    auto used = transport();
    if (!used) return std::nullopt;  // each request says so
    Prepared prepared(settings);
    return used->check(prepared.request);
  };
  auto setting = pvk_common::config::Config::get_socks();
  if (!setting) {
    if (auto err = try_build(s)) {
      QX_INFO(kTarget, "Failed to create a client: {}", *err);
      return fallback;
    }
    return Client(std::move(s));
  }
  auto parsed = pvk_common::proxy::Proxy::from_url(setting->proxy, 600);
  if (auto* e = std::get_if<pvk_common::proxy::ProxyError>(&parsed)) {
    QX_INFO(kTarget, "Failed to configure proxy: {}", e->display());
    return fallback;
  }
  auto proxy = std::get<pvk_common::proxy::Proxy>(std::move(parsed));
  if (!setting->username.empty() && !setting->password.empty())
    proxy.set_auth(setting->username, setting->password);
  using Kind = pvk_common::proxy::ProxyScheme::Kind;
  const auto kind = proxy.scheme.kind;
  const std::string address =
      kind == Kind::Socks5 ? fmt::format("socks5://{}", proxy.scheme.address.to_string())
                           : fmt::format("{}://{}", kind == Kind::Https ? "https" : "http", proxy.scheme.host);
  if (auto checked = pvk_common::url::parse(address); !checked) {
    QX_INFO(kTarget, "Failed to set up proxy: {}", checked.error().message());
    return fallback;
  }
  s.proxy = address;
  if (proxy.scheme.auth && !proxy.scheme.auth->username.empty() && !proxy.scheme.auth->password.empty()) {
    s.proxy_username = proxy.scheme.auth->username;
    s.proxy_password = proxy.scheme.auth->password;
  }
  if (auto err = try_build(s)) {
    QX_INFO(kTarget, "Failed to create a proxied client: {}", *err);
    return fallback;
  }
  return Client(std::move(s));
}

Client probe_with_tls_fallback(std::string_view url, std::string_view key, TlsType flavour, bool known) {
  Client client = create_blocking_http_client(flavour, false).with_https_redirects_only();
  if (known) return client;
  const std::string_view name = tls::tls_type_name(flavour);
  HttpResult r = client.send("HEAD", url);
  if (std::holds_alternative<Response>(r)) {
    QX_INFO(kTarget, "Successfully connected to server {} with {}", key, name);
    tls::upsert_tls_cache(key, flavour, false);
    return client;
  }
  const HttpError& e = std::get<HttpError>(r);
  if (e.request_level && flavour == TlsType::BuiltinTls) {
    QX_WARN(kTarget, "Failed to connect to server {} with the built-in TLS, err: {}; trying the native TLS", key,
            e.message);
    return probe_with_tls_fallback(url, key, TlsType::NativeTls, false);
  }
  if (e.request_level) {
    QX_ERROR(kTarget, "Failed to connect to server {} with {}, err: {}.", key, name, e.message);
  } else {
    QX_WARN(kTarget, "Failed to connect to server {} with {}, err: {}.", key, name, e.message);
  }
  return client;
}

}  // namespace

Client create_http_client(TlsType tls_type, bool accept_invalid) { return build(tls_type, accept_invalid, 0); }

Client create_blocking_http_client(TlsType tls_type, bool accept_invalid) {
  return build(tls_type, accept_invalid, kBlockingTimeoutMs);
}

pvk_common::Result<Client> create_strict_http_client(std::string_view url) {
  auto parsed = pvk_common::url::parse(url);
  if (!parsed) return std::move(parsed).error();
  if (parsed->scheme != "https") return Error(fmt::format("Strict HTTP client requires HTTPS: {}", url));
  const auto cached = tls::get_cached_tls_type(url);
  const auto accept = tls::get_cached_tls_accept_invalid_cert(url);
  const bool known = cached.has_value() && accept == false;
  return probe_with_tls_fallback(url, url, cached.value_or(TlsType::BuiltinTls), known);
}

sys::Replaceable<HttpClientEnv>& http_client_env() {
  static sys::Replaceable<HttpClientEnv> slot(std::make_shared<HttpClientEnv>());
  return slot;
}

}  // namespace libquendrix::pvks_http::http_client
