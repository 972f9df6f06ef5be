// Proxy settings: the parsed proxy, the error of every proxy operation, the
// text forms the connection code needs and the HTTP CONNECT request. (The
// exchanges over a connected stream are in proxy_connect.h, the tunnels in
// proxy_tunnel.h.)
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/url/url.h"

namespace pvk_common::proxy {

// An IPv4 or IPv6 address with a port.
struct SocketAddress {
  std::string ip;  // dotted IPv4, or IPv6 in its standard (RFC 5952) text, without brackets
  bool v6 = false;
  uint16_t port = 0;
  // "1.2.3.4:80" or "[2001:db8::1]:80".
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// The address text of an IP literal ("192.0.2.1", "2001:DB8::1", "[::1]"):
// normalised, or nullopt when it is no IP address.
std::optional<SocketAddress> parse_ip(std::string_view text, uint16_t port);

struct ProxyAuth {
  std::string username;
  std::string password;
  friend bool operator==(const ProxyAuth&, const ProxyAuth&) = default;
};

struct ProxyScheme {
  enum class Kind { Http, Https, Socks5 };
  Kind kind = Kind::Http;
  // Http and Https: the authority without user information, the port only when
  // it is not the scheme's default ("proxy.example:3128", "[2001:db8::1]:3128").
  std::string host;
  std::optional<ProxyAuth> auth;
  // Socks5: the proxy's address, resolved when the setting was parsed.
  SocketAddress address;
};

// The error of every proxy operation.
class ProxyError {
 public:
  enum class Kind {
    IoError,
    TargetParseError,
    HttpParseError,
    MaximumResponseHeaderLengthExceeded,
    EndOfFile,
    UrlBadScheme,
    UrlParseScheme,
    NoHttpCode,
    HttpCode200,
    AddressResolutionFailed,
    NativeTlsError,
  };

  static ProxyError io(Error e);
  static ProxyError text(Kind kind, std::string text);  // TargetParseError, HttpParseError, UrlBadScheme,
                                                         // UrlParseScheme, AddressResolutionFailed
  static ProxyError number(Kind kind, int64_t n);        // MaximumResponseHeaderLengthExceeded, HttpCode200,
                                                         // NativeTlsError
  static ProxyError bare(Kind kind);                     // EndOfFile, NoHttpCode
  // NativeTlsError with the platform TLS's status and its message.
  static ProxyError native_tls(int64_t status, std::string message);

  Kind kind() const { return kind_; }
  // The display text: "IO Error: ...", "The HTTP code is not equal 200: 407", ...
  std::string display() const;
  // The variant name and its payload in parentheses: "HttpCode200(407)",
  // "UrlBadScheme(\"ftp\")", "EndOfFile".
  std::string debug() const;
  // The general error value; its message is the display text.
  Error to_error() const;

 private:
  Kind kind_ = Kind::EndOfFile;
  std::string text_;
  int64_t number_ = 0;
  std::optional<Error> io_;
};

template <class T>
using ProxyResult = std::variant<T, ProxyError>;

// Resolves a host name to socket addresses (the first one is used). The
// asynchronous callers run it on the blocking pool.
using Resolver = std::function<Result<std::vector<SocketAddress>>(const std::string& host, uint16_t port)>;
// The system resolver (getaddrinfo).
Result<std::vector<SocketAddress>> resolve_host(const std::string& host, uint16_t port);

struct Proxy {
  ProxyScheme scheme;
  uint64_t timeout_ms = 0;

  // Parses the proxy text: an http, https or socks5 URL; a text that does not
  // parse as a URL is read once more with "socks5://" before it. The URL's
  // credentials are attached when it has a non-empty password.
  static ProxyResult<Proxy> from_url(std::string_view text, uint64_t timeout_ms, const Resolver& resolve = resolve_host);
  // Replaces the credentials, whatever the scheme.
  void set_auth(std::string username, std::string password);
  // The proxy's host (an IPv6 address without brackets) and port (80 and 443
  // when the host text has none).
  ProxyResult<std::pair<std::string, uint16_t>> host_and_port() const;
  // "host:port" of the proxy, an IPv6 host in brackets.
  ProxyResult<std::string> address_text() const;
  // The name presented to an HTTPS proxy: its domain, or its IP address without brackets.
  ProxyResult<std::string> server_name() const;
};

// The first step of Proxy::from_url: the URL, which must have a host.
ProxyResult<url::Url> parse_proxy_url(std::string_view text);

// What a tunnel is opened to: an IP address and port, or a host name and port
// written exactly as the caller gave it.
using TargetAddr = std::variant<SocketAddress, std::pair<std::string, uint16_t>>;

// A target written as "host:port", split at the last colon: an IP literal
// ("192.0.2.10:21116", "[2001:db8::1]:21116") or a host name kept as written,
// never resolved here; the port is decimal, 0-65535, with an optional leading
// "+". The one reading of a target, directly and through a proxy.
// Fails with TargetParseError: "invalid address format", or "overlong domain" for
// a host of 256 bytes or more.
ProxyResult<TargetAddr> parse_target(std::string_view text);

// The host text ("192.0.2.10", "[2001:db8::1]", or the name as given) and the port.
std::pair<std::string, uint16_t> target_to_host_port(const TargetAddr& target);

// The CONNECT request, byte for byte: request line, Host, the Proxy-Authorization
// line when the scheme carries credentials, blank line.
std::string build_connect_request(const ProxyScheme& scheme, std::string_view host, uint16_t port);

// The largest CONNECT reply head read, and the header fields it may hold.
inline constexpr size_t kMaxReplyHead = 4096;
inline constexpr size_t kMaxReplyHeaders = 16;

// Judges a CONNECT reply head (status line, header fields, blank line) as an
// HTTP/1.x response with room for 16 header fields: nothing for status 200;
// otherwise HttpParseError with the parse failure's kind ("invalid HTTP
// version", "invalid response status", "invalid token", "invalid header name",
// "invalid header value", "invalid new line", "too many headers"), NoHttpCode for
// a head that ends before its status line does, or HttpCode200 with the code.
std::optional<ProxyError> check_connect_reply(std::string_view head);

// The text with any user information before the last '@' of its authority part
// replaced by "***", so that no password reaches a log or an error text.
std::string redact_credentials(std::string_view text);

}  // namespace pvk_common::proxy
