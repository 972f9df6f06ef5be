// API requests: a JSON POST to the API server with a retry ladder over TLS
// flavours and, after an error or a 5xx answer, the same request carried
// through the rendezvous server's TCP proxy on a secured connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/protos/rendezvous.h"
#include "libs/pvk_common/tls.h"
#include "libs/sys/replaceable.h"
#include "src/pvks_http/http_client.h"

namespace libquendrix::pvks_http {

// An answered request (status and body) or the HTTP client's error.
struct HttpAnswer {
  uint16_t status = 0;
  std::string body;
};
using HttpOutcome = std::variant<HttpAnswer, pvk_common::Error>;

// The entry: the body of the answer (4xx included), or the error.
boost::asio::awaitable<pvk_common::Result<std::string>> api_post(std::string url, std::string body,
                                                                 std::string header);
// The HTTP attempt with its TLS ladder.
boost::asio::awaitable<HttpOutcome> http_post_with_status(std::string url, std::string body, std::string header);
// One POST and, on a failure to send with an unknown TLS value, the next rung.
boost::asio::awaitable<pvks_http::http_client::HttpResult> http_post_request(
    std::string url, std::string body, std::string header, std::string cache_url,
    std::optional<pvk_common::tls::TlsType> tls, std::optional<bool> accept, std::optional<bool> first_accept);
// The POST through the rendezvous server's TCP proxy: the answer's body.
boost::asio::awaitable<pvk_common::Result<std::string>> proxy_post(std::string url, std::string body,
                                                                   std::string header);
// One request through the TCP proxy, within 36 s.
boost::asio::awaitable<pvk_common::Result<pvk_common::protos::HttpProxyResponse>> rendezvous_http_proxy(
    std::string method, std::string url, std::vector<pvk_common::protos::HttpHeader> headers, std::string body);

// The headers of a proxied request: "Content-Type: application/json" first,
// then the extra header; an extra content-type header alone.
std::vector<pvk_common::protos::HttpHeader> proxy_headers(std::string_view header);
// Whether the URL's host is the (non-public) API server's, ignoring case, port and scheme.
bool tcp_proxy_allowed(std::string_view url);
// Scheme, host, port and path of the URL; "<invalid-url>" when it does not parse.
std::string url_for_log(std::string_view url);

// What the API requests take from the process; tests replace it through
// api_request_env().
struct ApiRequestEnv {
  uint64_t tcp_proxy_deadline_ms = 36'000;  // the TCP proxy's overall deadline
};
sys::Replaceable<ApiRequestEnv>& api_request_env();

}  // namespace libquendrix::pvks_http
