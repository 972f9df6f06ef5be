/*
 * Turns a proxy setting into a usable Proxy, and prepares and judges the HTTP CONNECT exchange
 * without doing any stream I/O itself. Proxy::from_url parses the text and, for SOCKS5, settles
 * the address at once; host_and_port then reads that result, and address_text and server_name
 * build on it. For a tunnel, parse_target reads the destination, target_to_host_port gives its
 * text, build_connect_request writes the request and check_connect_reply judges the complete reply
 * head. Nothing is shared between calls, and failures travel as ProxyError values inside the
 * result variant.
 */
#include "libs/pvk_common/proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sodium.h>
#include <sys/socket.h>

#include <fmt/core.h>

#include <cctype>
#include <cstring>

#include "libs/pvk_common/base/secret.h"
#include "libs/pvk_common/base/utf8.h"

namespace pvk_common::proxy {

namespace {

const char* kind_name(ProxyError::Kind k) {
  switch (k) {
    case ProxyError::Kind::IoError: return "IoError";
    case ProxyError::Kind::TargetParseError: return "TargetParseError";
    case ProxyError::Kind::HttpParseError: return "HttpParseError";
    case ProxyError::Kind::MaximumResponseHeaderLengthExceeded: return "MaximumResponseHeaderLengthExceeded";
    case ProxyError::Kind::EndOfFile: return "EndOfFile";
    case ProxyError::Kind::UrlBadScheme: return "UrlBadScheme";
    case ProxyError::Kind::UrlParseScheme: return "UrlParseScheme";
    case ProxyError::Kind::NoHttpCode: return "NoHttpCode";
    case ProxyError::Kind::HttpCode200: return "HttpCode200";
    case ProxyError::Kind::AddressResolutionFailed: return "AddressResolutionFailed";
    case ProxyError::Kind::NativeTlsError: return "NativeTlsError";
  }
  // The switch has no default, so a compiler can warn when a new kind is missing; this line only
  // serves a value outside the enumeration.
  return "IoError";
}

// Test with this before std::get, which throws std::bad_variant_access when the other alternative
// is held.
template <class T>
bool failed(const ProxyResult<T>& r) {
  return std::holds_alternative<ProxyError>(r);
}

}  // namespace

// --- addresses ---

std::string SocketAddress::to_string() const { return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port); }

std::optional<SocketAddress> parse_ip(std::string_view text, uint16_t port) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  // INET6_ADDRSTRLEN counts the terminator and exceeds the longest IPv4 text, so one buffer serves
  // both families.
  char buf[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return SocketAddress{buf, false, port};
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);  // RFC 5952 form
    return SocketAddress{buf, true, port};
  }
  return std::nullopt;
}

Result<std::vector<SocketAddress>> resolve_host(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // No service is passed, so the returned socket addresses carry no useful port; the caller's
  // `port` is put into each entry below.
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Error(::gai_strerror(rc));
  std::vector<SocketAddress> out;
  // Keeps the resolver's order, which matters because from_url takes the first entry. Other
  // address families are skipped, so the list can come out empty even on success.
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN];
    if (a->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
      out.push_back({buf, false, port});
    } else if (a->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
      out.push_back({buf, true, port});
    }
  }
  ::freeaddrinfo(res);
  return out;
}

// --- ProxyError ---

ProxyError ProxyError::io(Error e) {
  ProxyError p;
  p.kind_ = Kind::IoError;
  // The whole Error is kept, not just its message, so that to_error can pass its kind on.
  p.io_ = std::move(e);
  return p;
}

ProxyError ProxyError::text(Kind kind, std::string text) {
  ProxyError p;
  p.kind_ = kind;
  p.text_ = std::move(text);
  return p;
}

ProxyError ProxyError::number(Kind kind, int64_t n) {
  ProxyError p;
  p.kind_ = kind;
  p.number_ = n;
  return p;
}

// Fills both payloads: display() prefers the message and falls back to the status, while debug()
// prints the status alone.
ProxyError ProxyError::native_tls(int64_t status, std::string message) {
  ProxyError p = number(Kind::NativeTlsError, status);
  p.text_ = std::move(message);
  return p;
}

ProxyError ProxyError::bare(Kind kind) {
  ProxyError p;
  p.kind_ = kind;
  return p;
}

std::string ProxyError::display() const {
  switch (kind_) {
    // An IoError made without io() has no stored Error and shows an empty message instead of
    // dereferencing nothing.
    case Kind::IoError: return fmt::format("IO Error: {}", io_ ? io_->message() : std::string());
    case Kind::TargetParseError: return fmt::format("Target parse error: {}", text_);
    case Kind::HttpParseError: return fmt::format("HTTP parse error: {}", text_);
    case Kind::MaximumResponseHeaderLengthExceeded:
      return fmt::format("The maximum response header length is exceeded: {}", number_);
    case Kind::EndOfFile: return "The end of file is reached";
    case Kind::UrlBadScheme: return fmt::format("The url is error: {}", text_);
    case Kind::UrlParseScheme: return fmt::format("The url parse error: {}", text_);
    case Kind::NoHttpCode: return "No HTTP code was found in the response";
    case Kind::HttpCode200: return fmt::format("The HTTP code is not equal 200: {}", number_);
    case Kind::AddressResolutionFailed: return fmt::format("The proxy address resolution failed: {}", text_);
    case Kind::NativeTlsError:
      return text_.empty() ? fmt::format("The native tls error: error code {}", number_)
                           : fmt::format("The native tls error: {}", text_);
  }
  return {};
}

std::string ProxyError::debug() const {
  const std::string name = kind_name(kind_);
  switch (kind_) {
    case Kind::EndOfFile:
    case Kind::NoHttpCode: return name;
    case Kind::IoError: return fmt::format("{}({})", name, debug_quoted(io_ ? io_->message() : std::string()));
    case Kind::MaximumResponseHeaderLengthExceeded:
    case Kind::HttpCode200:
    case Kind::NativeTlsError: return fmt::format("{}({})", name, number_);
    // The remaining kinds carry text, which is quoted; numbers above are printed bare.
    default: return fmt::format("{}({})", name, debug_quoted(text_));
  }
}

Error ProxyError::to_error() const {
  // Only an IoError has a kind worth keeping; the other errors are built from their display text
  // alone.
  if (kind_ == Kind::IoError && io_) return Error(display(), io_->kind());
  return Error(display());
}

// --- parsing ---

std::string redact_credentials(std::string_view text) {
  size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  const size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  out += "***";
  out += text.substr(start + at);
  return out;
}

ProxyResult<url::Url> parse_proxy_url(std::string_view text) {
  auto u = url::parse(text);
  // This kind is what from_url looks for when deciding on its second attempt, so it must stay
  // distinct from the missing-host error.
  if (!u) return ProxyError::text(ProxyError::Kind::UrlParseScheme, u.error().message());
  // No host: the whole URL is reported, without any password it may hold.
  if (!u->host || u->host->empty()) return ProxyError::text(ProxyError::Kind::UrlBadScheme, redact_credentials(u->href()));
  return std::move(*u);
}

ProxyResult<Proxy> Proxy::from_url(std::string_view text, uint64_t timeout_ms, const Resolver& resolve) {
  auto parsed = parse_proxy_url(text);
  // Only a text that fails to parse is retried. One that parses but has no host keeps its
  // UrlBadScheme error, and if the retry fails too, the error of the second reading is returned.
  if (failed(parsed) && std::get<ProxyError>(parsed).kind() == ProxyError::Kind::UrlParseScheme)
    parsed = parse_proxy_url(fmt::format("socks5://{}", text));
  if (failed(parsed)) return std::get<ProxyError>(std::move(parsed));
  // Refers into `parsed`, which must stay untouched while `u` is in use.
  const url::Url& u = std::get<url::Url>(parsed);

  Proxy p;
  p.timeout_ms = timeout_ms;
  if (u.scheme == "http" || u.scheme == "https") {
    p.scheme.kind = u.scheme == "http" ? ProxyScheme::Kind::Http : ProxyScheme::Kind::Https;
    p.scheme.host = u.host_and_port();
  } else if (u.scheme == "socks5") {
    p.scheme.kind = ProxyScheme::Kind::Socks5;
    const uint16_t port = u.port.value_or(1080);
    // An IP literal never reaches the resolver, so no lookup is made for it. The host can be
    // dereferenced because parse_proxy_url has refused a URL without one.
    if (auto ip = parse_ip(*u.host, port)) {
      p.scheme.address = *ip;
    } else {
      auto found = resolve(*u.host, port);
      if (!found) return ProxyError::io(std::move(found).error());
      // A successful lookup may still hold no address, and front() needs at least one.
      if (found->empty()) return ProxyError::text(ProxyError::Kind::UrlParseScheme, "empty host");
      p.scheme.address = found->front();
    }
  } else {
    return ProxyError::text(ProxyError::Kind::UrlBadScheme, u.scheme);
  }
  // The password decides: a user name alone is dropped, while a password with an empty user name
  // is attached.
  if (!u.password.empty()) p.scheme.auth = ProxyAuth{u.username, u.password};
  return p;
}

// Unlike from_url, stores the pair even when the password is empty. socks5_connect refuses empty
// values before sending anything; build_connect_request encodes them as they are.
void Proxy::set_auth(std::string username, std::string password) {
  scheme.auth = ProxyAuth{std::move(username), std::move(password)};
}

namespace {

// The host URL of an HTTP or HTTPS proxy, parsed.
ProxyResult<url::Url> host_url(const ProxyScheme& s) {
  // The scheme is put back in front because it determines the default port when `host` has none.
  // Callers deal with Socks5 first, as it would be taken for http here.
  auto u = url::parse(fmt::format("{}://{}", s.kind == ProxyScheme::Kind::Https ? "https" : "http", s.host));
  if (!u) return ProxyError::text(ProxyError::Kind::UrlParseScheme, u.error().message());
  return std::move(*u);
}

}  // namespace

ProxyResult<std::pair<std::string, uint16_t>> Proxy::host_and_port() const {
  if (scheme.kind == ProxyScheme::Kind::Socks5) return std::pair(scheme.address.ip, scheme.address.port);
  auto u = host_url(scheme);
  if (failed(u)) return std::get<ProxyError>(std::move(u));
  const url::Url& url = std::get<url::Url>(u);
  // `scheme` is a public member, so its host may not have come through from_url and is checked
  // again.
  if (!url.host || url.host->empty()) return ProxyError::text(ProxyError::Kind::AddressResolutionFailed, scheme.host);
  std::string host = *url.host;
  // "[2001:db8::1]" becomes "2001:db8::1", the form the SOCKS5 branch also returns.
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return std::pair(std::move(host), *url.port_or_default());
}

ProxyResult<std::string> Proxy::address_text() const {
  if (scheme.kind == ProxyScheme::Kind::Socks5) return scheme.address.to_string();
  auto hp = host_and_port();
  if (failed(hp)) return std::get<ProxyError>(std::move(hp));
  const auto& [host, port] = std::get<std::pair<std::string, uint16_t>>(hp);
  // host_and_port has removed the brackets, so a colon left in the host marks an IPv6 address,
  // which needs them back before the port is appended.
  const bool v6 = host.find(':') != std::string::npos;
  return v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

ProxyResult<std::string> Proxy::server_name() const {
  auto hp = host_and_port();
  if (failed(hp)) return std::get<ProxyError>(std::move(hp));
  return std::get<std::pair<std::string, uint16_t>>(std::move(hp)).first;
}

// --- the CONNECT request ---

ProxyResult<TargetAddr> parse_target(std::string_view text) {
  auto bad = [](const char* why) { return ProxyError::text(ProxyError::Kind::TargetParseError, why); };
  // The last colon, because an IPv6 host has colons of its own. Refusing position 0 also
  // guarantees a non-empty host for front() and back() below.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad("invalid address format");
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  // A decimal port 0-65535, with an optional leading "+".
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  // Refuses both "host:" and "host:+".
  if (port_text.empty()) return bad("invalid address format");
  uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return bad("invalid address format");
    port = port * 10 + uint32_t(c - '0');
    // Checked after each digit, so `port` never exceeds 65535 * 10 + 9 and cannot overflow however
    // long the text is; leading zeros are accepted.
    if (port > 65535) return bad("invalid address format");
  }
  if (host.front() == '[') {
    if (host.back() != ']') return bad("invalid address format");
    auto ip = parse_ip(host, uint16_t(port));
    // parse_ip would also accept a bracketed IPv4 address, so the family is checked here.
    if (!ip || !ip->v6) return bad("invalid address format");
    return TargetAddr(*ip);
  }
  // An IPv6 address without brackets is refused, since "2001:db8::1:80" does not show where the
  // port begins.
  if (host.find(':') != std::string_view::npos) return bad("invalid address format");
  if (auto ip = parse_ip(host, uint16_t(port)); ip && !ip->v6) return TargetAddr(*ip);
  // At most 255 bytes remain, which is what the single length byte of a SOCKS5 domain address can
  // express.
  if (host.size() >= 256) return bad("overlong domain");
  return TargetAddr(std::pair<std::string, uint16_t>(std::string(host), uint16_t(port)));
}

std::pair<std::string, uint16_t> target_to_host_port(const TargetAddr& target) {
  // The brackets are needed because build_connect_request joins host and port with a colon and
  // adds none itself.
  if (auto* ip = std::get_if<SocketAddress>(&target)) return {ip->v6 ? fmt::format("[{}]", ip->ip) : ip->ip, ip->port};
  const auto& named = std::get<std::pair<std::string, uint16_t>>(target);
  return named;
}

// `host` must already be in the form target_to_host_port returns. The result may contain
// credentials, so its owner has to wipe it after use, as http_connect does.
std::string build_connect_request(const ProxyScheme& scheme, std::string_view host, uint16_t port) {
  std::string out = fmt::format("CONNECT {}:{} HTTP/1.1\r\nHost: {}:{}\r\n", host, port, host, port);
  if (scheme.auth) {
    std::string plain = fmt::format("{}:{}", scheme.auth->username, scheme.auth->password);
    // The length includes a terminator: "u:p" has 3 bytes, encodes to 4 characters and gets a
    // buffer of 5, cut back to 4 below so that no NUL enters the header.
    std::string b64(sodium_base64_encoded_len(plain.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    b64.resize(b64.size() - 1);  // the terminator
    out += "Proxy-Authorization: Basic ";
    out += b64;
    out += "\r\n";
    // Both temporaries hold the password in recoverable form; `b64` can be wiped only after it has
    // been appended.
    wipe(plain);
    wipe(b64);
  }
  out += "\r\n";
  return out;
}

// --- the CONNECT reply ---

namespace {

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the string's own terminator, so a NUL byte has to be excluded separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// A header value or reason-phrase byte: visible characters, space, tab and
// anything from 0x80 up.
bool is_field_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// Partial means the data ended before the line did; BadNewLine means a '\r' followed by something
// other than '\n'.
enum class Line { Ok, Partial, BadNewLine };

// Reads up to the end of the line ("\r\n" or a bare "\n") from `pos`; `line` gets
// its content.
Line next_line(std::string_view head, size_t& pos, std::string_view& line) {
  // `pos` moves past the line end only on Ok, so consecutive calls walk the head line by line.
  const size_t start = pos;
  while (pos < head.size() && head[pos] != '\r' && head[pos] != '\n') ++pos;
  line = head.substr(start, pos - start);
  if (pos >= head.size()) return Line::Partial;
  if (head[pos] == '\r') {
    // A '\r' as the last byte could still become "\r\n", so it counts as incomplete rather than
    // malformed.
    if (pos + 1 >= head.size()) return Line::Partial;
    if (head[pos + 1] != '\n') return Line::BadNewLine;
    pos += 2;
  } else {
    ++pos;
  }
  return Line::Ok;
}

}  // namespace

std::optional<ProxyError> check_connect_reply(std::string_view head) {
  auto parse_error = [](const char* kind) { return ProxyError::text(ProxyError::Kind::HttpParseError, kind); };
  size_t pos = 0;
  // Leading empty lines are allowed before the status line.
  while (pos < head.size() && (head[pos] == '\r' || head[pos] == '\n')) {
    // A '\r' without its '\n' stops the skipping and is left for next_line, which reports it as
    // Partial at the end of the data and as BadNewLine otherwise.
    if (head[pos] == '\r' && (pos + 1 >= head.size() || head[pos + 1] != '\n')) break;
    pos += head[pos] == '\r' ? 2 : 1;
  }
  std::string_view status;
  switch (next_line(head, pos, status)) {
    case Line::Partial: return ProxyError::bare(ProxyError::Kind::NoHttpCode);
    case Line::BadNewLine: return parse_error("invalid new line");
    case Line::Ok: break;
  }
  // The length is tested first so that index 7 exists; any single digit is accepted as the minor
  // version.
  if (status.size() < 8 || status.substr(0, 7) != "HTTP/1." || status[7] < '0' || status[7] > '9')
    return parse_error("invalid HTTP version");
  status.remove_prefix(8);
  if (status.empty() || status[0] != ' ') return parse_error("invalid token");
  while (!status.empty() && status[0] == ' ') status.remove_prefix(1);
  // Three digits are required before any is used: '4', '0', '7' gives 4 * 100 + 0 * 10 + 7 = 407.
  if (status.size() < 3 || !std::isdigit(static_cast<unsigned char>(status[0])) ||
      !std::isdigit(static_cast<unsigned char>(status[1])) || !std::isdigit(static_cast<unsigned char>(status[2])))
    return parse_error("invalid response status");
  const uint16_t code = uint16_t((status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0'));
  status.remove_prefix(3);
  // The reason phrase may be missing altogether, but whatever follows the code must start with a
  // space, so "2000" is refused instead of being read as 200.
  if (!status.empty()) {
    if (status[0] != ' ') return parse_error("invalid response status");
    // Iterating as unsigned char keeps bytes from 0x80 up positive, so they pass the range test in
    // is_field_char.
    for (unsigned char c : status)
      if (!is_field_char(c)) return parse_error("invalid response status");
  }
  size_t headers = 0;
  // Only an empty line ends the loop successfully; a head that stops earlier yields NoHttpCode,
  // even when its status line was complete.
  while (true) {
    std::string_view line;
    switch (next_line(head, pos, line)) {
      case Line::Partial: return ProxyError::bare(ProxyError::Kind::NoHttpCode);
      case Line::BadNewLine: return parse_error("invalid new line");
      case Line::Ok: break;
    }
    if (line.empty()) break;
    // Counted before the comparison, so 16 header lines pass and the 17th fails.
    if (++headers > kMaxReplyHeaders) return parse_error("too many headers");
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return parse_error("invalid header name");
    // The name runs right up to the colon, so "Name : x" fails on its space, as does a folded line
    // that begins with one.
    for (unsigned char c : line.substr(0, colon))
      if (!is_tchar(c)) return parse_error("invalid header name");
    for (unsigned char c : line.substr(colon + 1))
      if (!is_field_char(c)) return parse_error("invalid header value");
  }
  // Judged last, so a malformed reply is reported as a parse error whatever its code. Other 2xx
  // codes are refused as well.
  if (code != 200) return ProxyError::number(ProxyError::Kind::HttpCode200, code);
  return std::nullopt;
}

}  // namespace pvk_common::proxy
