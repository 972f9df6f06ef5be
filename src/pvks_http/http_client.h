// HTTP clients for every request of the service: the configured proxy and the
// TLS flavour applied, and never a failure to build (a setting that cannot be
// honoured is logged and replaced by a default client). libcurl underneath; its
// headers stay in http_client.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/sys/replaceable.h"
#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/tls.h"

namespace libquendrix::pvks_http::http_client {

using pvk_common::tls::TlsType;

struct Response {
  long status = 0;
  std::string reason;  // the reason phrase of the status line, possibly empty
  std::string body;
  // "404 Not Found": the code and its reason phrase (the standard phrase when the
  // server sent none).
  std::string status_text() const;
};

// A request that got no response. `request_level`: it failed while connecting,
// in the TLS handshake, on a time-out or while sending; otherwise the URL or the
// reading of the answer failed.
struct HttpError {
  bool request_level = false;
  std::string message;
};

using HttpResult = std::variant<Response, HttpError>;

// What a client applies to each request.
struct ClientSettings {
  TlsType tls = TlsType::Plain;
  bool accept_invalid = false;
  std::string proxy;  // "http://host:port", "https://..." or "socks5://..."; empty: none
  std::string proxy_username;
  std::string proxy_password;
  uint64_t connect_timeout_ms = 0;  // 0: the library's default
  uint64_t timeout_ms = 0;          // the whole request; 0: no limit
  uint64_t stall_seconds = 0;       // no progress for this long ends it; 0: no limit
  bool https_redirects_only = false;  // a redirect to any other scheme fails the request
};

// Where a streamed body goes: `start` with the status before the first byte
// (false stops the transfer), then `data` for each piece (false stops it).
struct BodySink {
  std::function<bool(long status)> start;
  std::function<bool(const char* data, size_t size)> data;
};

class Client {
 public:
  explicit Client(ClientSettings settings) : settings_(std::move(settings)) {}
  const ClientSettings& settings() const { return settings_; }
  // The same client with other time limits.
  Client with_timeouts(uint64_t connect_ms, uint64_t total_ms, uint64_t stall_seconds = 0) const;
  // The same client following redirects only to https URLs.
  Client with_https_redirects_only() const;

  // One request on the calling thread: `body` for POST, `headers` as
  // "Name: value" lines in the order given.
  HttpResult send(std::string_view method, std::string_view url, std::string_view body = {},
                  const std::vector<std::string>& headers = {}) const;
  // A GET whose body goes to `sink` instead of memory; the answer's body is
  // empty. A stop asked by the sink is an error that is not request-level.
  HttpResult get_streamed(std::string_view url, BodySink& sink) const;
  // The same off the runtime's threads; resumes on the caller's executor. A
  // request without limits of its own gets a connect limit of 30 s and a total
  // limit of 120 s.
  boost::asio::awaitable<HttpResult> async_send(std::string method, std::string url, std::string body = {},
                                                std::vector<std::string> headers = {}) const;

 private:
  HttpResult perform(std::string_view method, std::string_view url, std::string_view body,
                     const std::vector<std::string>& headers, BodySink* sink) const;
  ClientSettings settings_;
};

// The asynchronous client: no time limit of its own.
Client create_http_client(TlsType tls, bool accept_invalid);
// The blocking client: requests limited to 30 seconds.
Client create_blocking_http_client(TlsType tls, bool accept_invalid);
// The strict HTTPS client for `url`: its TLS flavour probed with a HEAD request
// (built-in TLS, then the platform TLS) unless the cache knows it, and the one
// that connected remembered. Never accepts invalid certificates and follows
// redirects only to https, the probe's included. Fails only for a URL that does
// not parse or is not "https".
pvk_common::Result<Client> create_strict_http_client(std::string_view url);

// The request limit of the blocking clients.
inline constexpr uint64_t kBlockingTimeoutMs = 30'000;

// What every client takes from the process besides its settings; tests
// replace it through http_client_env().
struct HttpClientEnv {
  // Connects the named host:port pairs elsewhere ("HOST:PORT:ADDRESS:PORT", as
  // libcurl's connect-to list).
  std::vector<std::string> connect_to;
  // The connect and total limits of asynchronous requests that set none of
  // their own, as the version request's: a server that never answers (not even
  // the TLS handshake) must not hold a pool thread and the request for ever.
  uint64_t async_connect_ms = 30'000;
  uint64_t async_total_ms = 120'000;
};
sys::Replaceable<HttpClientEnv>& http_client_env();

}  // namespace libquendrix::pvks_http::http_client
