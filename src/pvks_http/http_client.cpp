#include "src/pvks_http/http_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <fmt/core.h>

#include <strings.h>

#include <atomic>
#include <mutex>

#include "libs/pvk_common/base/blocking.h"
#include "libs/pvk_common/base/secret.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/proxy.h"
#include "libs/pvk_common/url/url.h"
#include "libs/pvk_common/verifier.h"
#include "libs/pvk_common/named_pool.h"

namespace libquendrix::pvks_http::http_client {

namespace asio = boost::asio;
namespace tls = pvk_common::tls;
using pvk_common::Error;

namespace {

constexpr const char* kTarget = "libquendrix::pvks_http::http_client";
// Bodies are held in memory; larger answers are refused.
constexpr size_t kMaxBody = size_t(16) << 20;

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* connect_list = nullptr;
  std::string ca;
  std::string proxy_username;
  std::string proxy_password;
  ~Easy() {
    pvk_common::wipe(proxy_password);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_list);
    if (h) curl_easy_cleanup(h);
  }
};

std::string escape_percent(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += "%25";
    else out += c;
  }
  return out;
}

// Applies the settings to a handle; the library's refusal in words.
std::optional<std::string> apply(Easy& e, const ClientSettings& s) {
  if (!e.h) return std::string("the HTTP library could not make a handle");
  auto set = [&](CURLoption opt, auto value) -> std::optional<std::string> {
    const CURLcode rc = curl_easy_setopt(e.h, opt, value);
    if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
    return std::nullopt;
  };
  std::optional<std::string> err;
  auto check = [&](std::optional<std::string> r) {
    if (r && !err) err = std::move(r);
  };
  check(set(CURLOPT_NOSIGNAL, 1L));
  check(set(CURLOPT_PROTOCOLS_STR, "http,https"));
  check(set(CURLOPT_REDIR_PROTOCOLS_STR, s.https_redirects_only ? "https" : "http,https"));
  check(set(CURLOPT_FOLLOWLOCATION, 1L));
  check(set(CURLOPT_MAXREDIRS, 10L));
  // TLS: the flavour's roots, or the library's default for Plain.
  if (s.tls != TlsType::Plain) {
    e.ca = s.tls == TlsType::BuiltinTls ? pvk_common::verifier::builtin_ca_bundle()
                                        : pvk_common::verifier::platform_ca_bundle();
    curl_blob blob{e.ca.data(), e.ca.size(), CURL_BLOB_NOCOPY};
    check(set(CURLOPT_CAINFO, static_cast<const char*>(nullptr)));
    check(set(CURLOPT_CAPATH, static_cast<const char*>(nullptr)));
    check(set(CURLOPT_CAINFO_BLOB, &blob));
    check(set(CURLOPT_PROXY_CAINFO_BLOB, &blob));
  }
  if (s.accept_invalid) {
    check(set(CURLOPT_SSL_VERIFYPEER, 0L));
    check(set(CURLOPT_SSL_VERIFYHOST, 0L));
    check(set(CURLOPT_PROXY_SSL_VERIFYPEER, 0L));
    check(set(CURLOPT_PROXY_SSL_VERIFYHOST, 0L));
  }
  // No proxy of ours means none at all: the library would read the environment.
  check(set(CURLOPT_PROXY, s.proxy.c_str()));
  if (!s.proxy.empty() && !s.proxy_username.empty() && !s.proxy_password.empty()) {
    // The library percent-decodes proxy credentials; escaping each '%' keeps them
    // as written.
    e.proxy_username = escape_percent(s.proxy_username);
    e.proxy_password = escape_percent(s.proxy_password);
    check(set(CURLOPT_PROXYUSERNAME, e.proxy_username.c_str()));
    check(set(CURLOPT_PROXYPASSWORD, e.proxy_password.c_str()));
  }
  if (s.connect_timeout_ms) check(set(CURLOPT_CONNECTTIMEOUT_MS, long(s.connect_timeout_ms)));
  if (s.timeout_ms) check(set(CURLOPT_TIMEOUT_MS, long(s.timeout_ms)));
  if (s.stall_seconds) {
    check(set(CURLOPT_LOW_SPEED_LIMIT, 1L));
    check(set(CURLOPT_LOW_SPEED_TIME, long(s.stall_seconds)));
  }
  const auto env = http_client_env().get();
  for (const auto& entry : env->connect_to) e.connect_list = curl_slist_append(e.connect_list, entry.c_str());
  if (e.connect_list) check(set(CURLOPT_CONNECT_TO, e.connect_list));
  return err;
}

struct Collected {
  std::string body;
  std::string reason;
  std::string location;  // the Location header of the last response
  bool too_large = false;
  CURL* handle = nullptr;
  BodySink* sink = nullptr;  // streaming: the body goes here
  bool started = false;
  bool declined = false;  // the sink did not want this answer's body
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  if (c->sink) {
    if (!c->started) {
      c->started = true;
      long status = 0;
      curl_easy_getinfo(c->handle, CURLINFO_RESPONSE_CODE, &status);
      if (c->sink->start && !c->sink->start(status)) {
        c->declined = true;
        return 0;
      }
    }
    return c->sink->data(data, size * n) ? size * n : 0;
  }
  if (c->body.size() + size * n > kMaxBody) {
    c->too_large = true;
    return 0;
  }
  if (c->body.empty()) {
    // Room for an announced length within the limit at once: a body grown by
    // doubling holds its old and its new copy at once.
    curl_off_t announced = -1;
    curl_easy_getinfo(c->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0 && size_t(announced) <= kMaxBody) c->body.reserve(size_t(announced));
  }
  c->body.append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  std::string_view line(data, size * n);
  // Each status line starts a new response (a proxy's, a redirect's): the last counts.
  if (line.substr(0, 5) == "HTTP/") {
    const size_t code = line.find(' ');
    const size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    c->reason = reason == std::string_view::npos ? "" : std::string(line.substr(reason + 1));
    while (!c->reason.empty() && (c->reason.back() == '\r' || c->reason.back() == '\n')) c->reason.pop_back();
    c->body.clear();
    c->location.clear();
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    std::string_view value = line.substr(9);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    c->location = std::string(value);
  }
  return size * n;
}

bool is_request_level(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_TOO_MANY_REDIRECTS:
      return false;
    default:
      return true;
  }
}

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

asio::thread_pool& request_pool() {
  struct Named {
    asio::thread_pool pool{4};
    Named() { pvk_common::name_pool_workers(pool, "http-request"); }
  };
  static Named named;
  return named.pool;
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
  Easy e;
  if (auto err = apply(e, settings_)) return HttpError{false, *err};
  Collected collected;
  collected.handle = e.h;
  collected.sink = sink;
  const std::string url_text(url);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e.h, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &collected);
  if (method == "HEAD") {
    curl_easy_setopt(e.h, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(e.h, CURLOPT_POST, 1L);
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  } else if (method != "GET") {
    curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  for (const auto& header : headers) e.headers = curl_slist_append(e.headers, header.c_str());
  if (e.headers) curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
  const CURLcode rc = curl_easy_perform(e.h);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && collected.declined)) {
    std::string detail = curl_easy_strerror(rc);
    if (collected.too_large) detail = fmt::format("the answer is larger than {} bytes", kMaxBody);
    if (rc == CURLE_WRITE_ERROR && sink) detail = "the transfer was stopped";
    else if (rc == CURLE_UNSUPPORTED_PROTOCOL && settings_.https_redirects_only && !collected.location.empty())
      detail = fmt::format("refused to follow a redirect to a URL that is not https: {}", collected.location);
    else if (errbuf[0]) detail = fmt::format("{}: {}", detail, errbuf);
    return HttpError{is_request_level(rc), fmt::format("error sending request for url ({}): {}", url, detail)};
  }
  Response r;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &r.status);
  r.reason = std::move(collected.reason);
  r.body = std::move(collected.body);
  return r;
}

namespace {
asio::awaitable<HttpResult> send_here(Client self, std::string method, std::string url, std::string body,
                                      std::vector<std::string> headers) {
  co_return self.send(method, url, body, headers);
}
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
  return asio::co_spawn(
      request_pool(),
      send_here(Client(std::move(bounded)), std::move(method), std::move(url), std::move(body), std::move(headers)),
      asio::use_awaitable);
}

namespace {

// The ladder of the client build: the settings, or the default client's when a
// proxy or TLS setting cannot be honoured (logged at info level).
Client build(TlsType tls_type, bool accept_invalid, uint64_t timeout_ms) {
  const Client fallback(ClientSettings{TlsType::Plain, false, "", "", "", 0, timeout_ms});
  ClientSettings s{tls_type, accept_invalid, "", "", "", 0, timeout_ms};
  auto try_build = [](const ClientSettings& settings) {
    Easy e;
    return apply(e, settings);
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
