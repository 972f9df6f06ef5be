// TLS client configurations. The TLS with its own verification (the "built-in"
// TLS) verifies against the compiled-in public roots and then the system's
// roots, or, when asked to accept invalid certificates, checks nothing. The
// platform TLS verifies against the platform's trust store. Both are OpenSSL;
// Asio's SSL headers stay out of this header.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "libs/pvk_common/base/error.h"

namespace boost::asio::ssl {
class context;
}
typedef struct ssl_st SSL;

namespace pvk_common::verifier {

using ClientConfig = std::shared_ptr<boost::asio::ssl::context>;

// The built-in TLS's client configuration: TLS 1.2 and 1.3, no client
// certificate. With `accept_invalid` no certificate is checked. Otherwise the
// peer's chain, validity period and name are verified against a root store built
// now: the compiled-in roots, then the system's roots, loaded anew (their loading
// errors are logged as a warning; what loaded is used, unparsable ones skipped).
Result<ClientConfig> client_config(bool accept_invalid);

// A failure of the platform TLS: its numeric status and its message.
struct PlatformError {
  int64_t status = 0;
  std::string message;
};

// The platform TLS connector: TLS 1.0 and up, server name indication, the
// platform's trust store, no client identity; verification off when
// `accept_invalid`.
std::variant<ClientConfig, PlatformError> platform_config(bool accept_invalid);

// Whether `name` can be presented as a TLS server name: a DNS name or an IP
// address.
bool is_valid_server_name(std::string_view name);

// Readies a client handle for a handshake with `name`: server name indication
// for a DNS name and, when `verify`, the check of the certificate's name or IP
// address. An IP address is never sent as a server name.
Status prepare_client(SSL* ssl, const std::string& name, bool verify);

// A handshake failure in words: the TLS layer's error and, when the certificate
// was refused, why ("certificate verify failed (SSL routines): self-signed certificate").
std::string handshake_error_text(SSL* ssl, const boost::system::error_code& ec);

// The roots of each TLS as one PEM text, for clients that take a CA bundle:
// the built-in TLS's compiled-in roots and then the system's (loading errors
// logged as client_config logs them), and the platform TLS's store.
std::string builtin_ca_bundle();
std::string platform_ca_bundle();

// How many compiled-in roots parsed.
size_t builtin_anchor_count();

}  // namespace pvk_common::verifier
