#include "libs/pvk_common/proxy.h"

#include <gtest/gtest.h>

namespace pvk_common::proxy {
namespace {

using Kind = ProxyScheme::Kind;

// Resolves only the names of the table; counts the calls.
struct FakeResolver {
  int calls = 0;
  Result<std::vector<SocketAddress>> operator()(const std::string& host, uint16_t port) {
    ++calls;
    if (host == "proxy.example") return std::vector<SocketAddress>{{"192.0.2.9", false, port}, {"2001:db8::9", true, port}};
    if (host == "empty.example") return std::vector<SocketAddress>{};
    return Error("Name or service not known");
  }
};

std::string error_text(const ProxyResult<Proxy>& r) {
  return std::holds_alternative<ProxyError>(r) ? std::get<ProxyError>(r).display() : "no error";
}

TEST(ProxySettings, FromUrlTable) {
  struct Case {
    const char* text;
    Kind kind;
    const char* host;     // Http/Https host text
    const char* address;  // address_text
    const char* error;    // non-null: the display text of the failure
  } cases[] = {
      {"socks5://127.0.0.1", Kind::Socks5, "", "127.0.0.1:1080", nullptr},
      {"127.0.0.1:1080", Kind::Socks5, "", "127.0.0.1:1080", nullptr},  // read again with socks5://
      {"[::1]:1080", Kind::Socks5, "", "[::1]:1080", nullptr},
      {"socks5://proxy.example:1081", Kind::Socks5, "", "192.0.2.9:1081", nullptr},
      {"http://192.0.2.1", Kind::Http, "192.0.2.1", "192.0.2.1:80", nullptr},
      {"https://192.0.2.1:443", Kind::Https, "192.0.2.1", "192.0.2.1:443", nullptr},
      {"HTTP://Proxy.Example:80", Kind::Http, "proxy.example", "proxy.example:80", nullptr},
      {"http://proxy.example:3128", Kind::Http, "proxy.example:3128", "proxy.example:3128", nullptr},
      {"http://[2001:db8::1]:3128", Kind::Http, "[2001:db8::1]:3128", "[2001:db8::1]:3128", nullptr},
      {"localhost:1080", Kind::Http, "", "", "The url is error: localhost:1080"},
      {"ftp://192.0.2.1:21", Kind::Http, "", "", "The url is error: ftp"},
      {"socks5h://proxy.example", Kind::Http, "", "", "The url is error: socks5h"},
      {"socks5://nowhere.example", Kind::Http, "", "", "IO Error: Name or service not known"},
      {"socks5://empty.example", Kind::Http, "", "", "The url parse error: empty host"},
      // A text that fails to parse is read once more after "socks5://", whose outcome
      // stands: here the authority "http:" names a host "http" to resolve.
      {"http://:3128", Kind::Http, "", "", "IO Error: Name or service not known"},
      {"http://h:99999", Kind::Http, "", "", "IO Error: Name or service not known"},
      {"[::1:1080", Kind::Http, "", "", "The url parse error: invalid IPv6 address"},
      {"127.0.0.1:99999", Kind::Http, "", "", "The url parse error: invalid port number"},
      // No password reaches the error text, whether or not the parser saw credentials.
      {"user:secret@proxy:3128", Kind::Http, "", "", "The url is error: ***@proxy:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeResolver fake;
    auto r = Proxy::from_url(c.text, 5000, std::ref(fake));
    if (c.error) {
      EXPECT_EQ(error_text(r), c.error);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Proxy>(r)) << error_text(r);
    const Proxy& p = std::get<Proxy>(r);
    EXPECT_EQ(p.scheme.kind, c.kind);
    EXPECT_EQ(p.scheme.host, c.host);
    EXPECT_EQ(p.timeout_ms, 5000u);
    auto address = p.address_text();
    ASSERT_TRUE(std::holds_alternative<std::string>(address));
    EXPECT_EQ(std::get<std::string>(address), c.address);
  }
}

TEST(ProxySettings, CredentialsAndServerName) {
  auto with = std::get<Proxy>(Proxy::from_url("http://us%20er:p%40ss@proxy.example:3128", 1));
  ASSERT_TRUE(with.scheme.auth);
  EXPECT_EQ(*with.scheme.auth, (ProxyAuth{"us%20er", "p%40ss"}));  // as written, still percent-encoded
  auto user_only = std::get<Proxy>(Proxy::from_url("http://user@proxy.example:3128", 1));
  EXPECT_FALSE(user_only.scheme.auth);
  user_only.set_auth("a", "b");
  EXPECT_EQ(*user_only.scheme.auth, (ProxyAuth{"a", "b"}));
  auto v6 = std::get<Proxy>(Proxy::from_url("https://[2001:db8::1]:3128", 1));
  EXPECT_EQ(std::get<std::string>(v6.server_name()), "2001:db8::1");
  auto named = std::get<Proxy>(Proxy::from_url("https://Proxy.Example", 1));
  EXPECT_EQ(std::get<std::string>(named.server_name()), "proxy.example");
  EXPECT_EQ(std::get<std::string>(named.address_text()), "proxy.example:443");
}

TEST(ProxySettings, ConnectRequestBytes) {
  ProxyScheme none;
  ProxyScheme auth;
  auth.auth = ProxyAuth{"user", "pass"};
  struct Case {
    TargetAddr target;
    const ProxyScheme* scheme;
    const char* want;
  } cases[] = {
      {SocketAddress{"192.0.2.10", false, 21116}, &none,
       "CONNECT 192.0.2.10:21116 HTTP/1.1\r\nHost: 192.0.2.10:21116\r\n\r\n"},
      {SocketAddress{"2001:db8::1", true, 443}, &none,
       "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n"},
      {std::pair<std::string, uint16_t>{"Rs.Example", 21117}, &none,
       "CONNECT Rs.Example:21117 HTTP/1.1\r\nHost: Rs.Example:21117\r\n\r\n"},
      // Base64 of "user:pass", RFC 4648 with padding.
      {SocketAddress{"192.0.2.10", false, 21116}, &auth,
       "CONNECT 192.0.2.10:21116 HTTP/1.1\r\nHost: 192.0.2.10:21116\r\n"
       "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto [host, port] = target_to_host_port(c.target);
    EXPECT_EQ(build_connect_request(*c.scheme, host, port), c.want);
  }
}

TEST(ProxySettings, ErrorTextsAndDebugForms) {
  using K = ProxyError::Kind;
  struct Case {
    ProxyError e;
    const char* display;
    const char* debug;
  } cases[] = {
      {ProxyError::number(K::HttpCode200, 407), "The HTTP code is not equal 200: 407", "HttpCode200(407)"},
      {ProxyError::bare(K::EndOfFile), "The end of file is reached", "EndOfFile"},
      {ProxyError::bare(K::NoHttpCode), "No HTTP code was found in the response", "NoHttpCode"},
      {ProxyError::number(K::MaximumResponseHeaderLengthExceeded, 4097),
       "The maximum response header length is exceeded: 4097", "MaximumResponseHeaderLengthExceeded(4097)"},
      {ProxyError::text(K::HttpParseError, "too many headers"), "HTTP parse error: too many headers",
       "HttpParseError(\"too many headers\")"},
      {ProxyError::text(K::UrlBadScheme, "ftp"), "The url is error: ftp", "UrlBadScheme(\"ftp\")"},
      {ProxyError::text(K::TargetParseError, "x"), "Target parse error: x", "TargetParseError(\"x\")"},
      {ProxyError::text(K::AddressResolutionFailed, "h"), "The proxy address resolution failed: h",
       "AddressResolutionFailed(\"h\")"},
      {ProxyError::number(K::NativeTlsError, -9807), "The native tls error: error code -9807", "NativeTlsError(-9807)"},
      {ProxyError::io(Error::from_errno(ECONNREFUSED)), "IO Error: Connection refused (os error 111)",
       "IoError(\"Connection refused (os error 111)\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
    EXPECT_EQ(c.e.to_error().message(), c.display);
  }
}

}  // namespace
}  // namespace pvk_common::proxy

namespace pvk_common::proxy {
namespace {

TEST(ConnectReply, HeadTable) {
  std::string seventeen = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 17; ++i) seventeen += "X-H" + std::to_string(i) + ": v\r\n";
  seventeen += "\r\n";
  std::string sixteen = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 16; ++i) sixteen += "X-H" + std::to_string(i) + ": v\r\n";
  sixteen += "\r\n";
  struct Case {
    std::string head;
    const char* error;  // nullptr: success
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", nullptr},
      {"HTTP/1.1 200 \r\n\r\n", nullptr},
      {"HTTP/1.1 200\r\n\r\n", nullptr},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\n", nullptr},
      {sixteen, nullptr},
      {seventeen, "HTTP parse error: too many headers"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "The HTTP code is not equal 200: 407"},
      {"HTTP/1.1 201 Created\r\n\r\n", "The HTTP code is not equal 200: 201"},
      {"HTTP/2 200 OK\r\n\r\n", "HTTP parse error: invalid HTTP version"},
      {"FOO/1.1 200 OK\r\n\r\n", "HTTP parse error: invalid HTTP version"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "HTTP parse error: invalid response status"},
      {"HTTP/1.1 200 O\x01K\r\n\r\n", "HTTP parse error: invalid response status"},
      {"HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", "HTTP parse error: invalid header name"},
      {"HTTP/1.1 200 OK\r\n: v\r\n\r\n", "HTTP parse error: invalid header name"},
      {"HTTP/1.1 200 OK\r\nName: v\x01\r\n\r\n", "HTTP parse error: invalid header value"},
      {"HTTP/1.1 200 OK\rX\r\n\r\n", "HTTP parse error: invalid new line"},
      {"HTTP/1.1 200 OK\r\nName: v\r\n", "No HTTP code was found in the response"},
  };
  for (const auto& c : cases) {
    auto e = check_connect_reply(c.head);
    EXPECT_EQ(e ? e->display() : std::string("ok"), c.error ? c.error : "ok") << c.head;
  }
}

}  // namespace
}  // namespace pvk_common::proxy
