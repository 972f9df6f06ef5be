// Absolute URLs as the WHATWG URL standard parses them, for the subset the
// system meets: the special schemes http, https, ws, wss and ftp, and any other
// scheme with an authority ("socks5://h:1080") or an opaque path
// ("stun:[::1]:3478"). Relative references, the file scheme and non-ASCII
// (internationalised) domain names are refused.
//
// Every component is kept in the standard's serialised form, so href() and the
// accessors give what a browser's URL object gives: percent-encoding is added
// where the standard adds it and kept as written otherwise, special hosts are
// lower-cased and IP addresses normalised, a scheme's default port is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/pvk_common/base/error.h"

namespace pvk_common::url {

struct Url {
  std::string scheme;    // lower case, without the ':'
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  // The serialised host: a lower-case domain, a dotted IPv4 address, an IPv6
  // address in brackets, or the opaque host of a non-special scheme; nullopt when
  // the URL has no authority (an opaque path). Empty for "foo:///x".
  std::optional<std::string> host;
  std::optional<uint16_t> port;  // nullopt when absent or the scheme's default
  std::string path;              // "/a/b", or the opaque path as written
  bool opaque_path = false;
  std::optional<std::string> query;     // without the '?'; "" for a bare '?'
  std::optional<std::string> fragment;  // without the '#'; "" for a bare '#'

  bool special() const;
  // The whole URL in serialised form.
  std::string href() const;
  // "host" or "host:port" (an IPv6 host keeps its brackets).
  std::string host_and_port() const;
  // The port, or the scheme's default port when it has one.
  std::optional<uint16_t> port_or_default() const;
};

// Whether the scheme is one of the special ones of the standard (the file scheme
// included, though it is not parsed).
bool is_special_scheme(std::string_view scheme);
// The default port of a special scheme; nullopt for the others.
std::optional<uint16_t> default_port(std::string_view scheme);

// "%XX" decoded to its byte; any other '%' kept as it is.
std::string percent_decode(std::string_view s);

// Parses an absolute URL. Where the standard returns failure, the error's text
// names the kind: "empty host", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character" or "relative URL without a
// base". What this subset leaves out fails with "unsupported URL: <what>".
Result<Url> parse(std::string_view input);

}  // namespace pvk_common::url
