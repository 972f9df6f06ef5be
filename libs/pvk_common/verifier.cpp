/*
 * Builds OpenSSL client contexts for two kinds of TLS and readies the connections made from them.
 * client_config fills a new store from the compiled-in anchors and the system's roots;
 * platform_config adds the platform's roots to the store its context already has. The context
 * decides whether the chain is checked, but the expected name belongs to the connection, so
 * prepare_client must run on each SSL handle before its handshake, with a `verify` that matches
 * the context's `accept_invalid`.
 */
#include "libs/pvk_common/verifier.h"

#include <boost/asio/ssl/context.hpp>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/builtin_roots.h"
#include "libs/pvk_common/log/log.h"
#include "libs/sys/trust_roots.h"

namespace pvk_common::verifier {

namespace {

namespace ssl = boost::asio::ssl;
constexpr const char* kTarget = "pvk_common::verifier";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse_pem(std::string_view pem) {
  // The BIO reads the caller's bytes in place, so `pem` must stay alive until BIO_free. One
  // certificate is read, the first in the text.
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  if (!bio) return nullptr;
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  ERR_clear_error();  // a certificate that does not parse is skipped, its error with it
  return cert;
}

// The compiled-in roots, parsed once.
const std::vector<X509Ptr>& builtin_anchors() {
  // Built on first use and kept for the life of the process; initialisation of a function-local
  // static is thread-safe.
  static const std::vector<X509Ptr> anchors = [] {
    std::vector<X509Ptr> out;
    for (const char* pem : builtin_root_pems())
      if (auto cert = parse_pem(pem)) out.push_back(std::move(cert));
    return out;
  }();
  return anchors;
}

// Adds every parsable certificate of `pems` to the store; the number added.
size_t add_roots(X509_STORE* store, const std::vector<std::string>& pems) {
  size_t added = 0;
  for (const auto& pem : pems) {
    X509Ptr cert = parse_pem(pem);
    // The store takes its own reference, so `cert` may be released at the end of the turn. The
    // error queue belongs to the thread, and entries left in it could be taken for a failure of a
    // later TLS call.
    if (cert && X509_STORE_add_cert(store, cert.get()) == 1) ++added;
    ERR_clear_error();  // a duplicate is not an error worth keeping
  }
  return added;
}

// A fresh context for a TLS client with no client certificate.
ClientConfig new_context(int min_version) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), min_version);
  return ctx;
}

// inet_pton takes an IPv6 address without brackets, so "::1" is an address here and "[::1]" is
// not.
bool is_ip_address(const std::string& name) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, name.c_str(), buf) == 1 || ::inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

size_t builtin_anchor_count() { return builtin_anchors().size(); }

namespace {
void warn_loading_errors(const sys::RootCertificates& roots) {
  if (!roots.errors.empty()) {
    // The list in debug form: each error quoted.
    std::vector<std::string> quoted;
    for (const auto& e : roots.errors) quoted.push_back(debug_quoted(e));
    QX_WARN(kTarget, "native root CA certificate loading errors: [{}]", fmt::join(quoted, ", "));
  }
}
}  // namespace

std::string builtin_ca_bundle() {
  std::string out;
  // The texts are joined without being parsed, so the bundle may hold one that client_config would
  // skip.
  for (const char* pem : builtin_root_pems()) out += pem;
  sys::RootCertificates system = sys::trust_roots().get()->system_roots();
  warn_loading_errors(system);
  for (const auto& pem : system.pem) out += pem;
  return out;
}

std::string platform_ca_bundle() {
  std::string out;
  for (const auto& pem : sys::trust_roots().get()->platform_roots().pem) out += pem;
  return out;
}

Result<ClientConfig> client_config(bool accept_invalid) {
  ClientConfig ctx = new_context(TLS1_2_VERSION);
  if (accept_invalid) {
    ctx->set_verify_mode(ssl::verify_none);
    return ctx;
  }
  // The root store: the compiled-in anchors first, then the system's roots.
  X509_STORE* store = X509_STORE_new();
  if (!store) return Error("could not create a certificate store");
  size_t roots = 0;
  for (const auto& anchor : builtin_anchors())
    if (X509_STORE_add_cert(store, anchor.get()) == 1) ++roots;
  ERR_clear_error();
  sys::RootCertificates system = sys::trust_roots().get()->system_roots();
  warn_loading_errors(system);
  roots += add_roots(store, system.pem);
  // With no anchor at all, failing here gives a clear message instead of a refused certificate at
  // each handshake. The store is still ours at this point and must be freed.
  if (roots == 0) {
    X509_STORE_free(store);
    return Error("no root certificates to verify against");
  }
  // Every root is a trust anchor, whether or not it is self-signed.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_cert_store(ctx->native_handle(), store);  // the context owns it now
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

std::variant<ClientConfig, PlatformError> platform_config(bool accept_invalid) {
  ClientConfig ctx = new_context(TLS1_VERSION);
  if (accept_invalid) {
    ctx->set_verify_mode(ssl::verify_none);
    return ctx;
  }
  sys::RootCertificates roots = sys::trust_roots().get()->platform_roots();
  // Borrowed from the context, so it is not freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
  // Loading errors are fatal only when no root was added; a partly loaded store is used, and its
  // errors are dropped without a log line.
  if (add_roots(store, roots.pem) == 0 && !roots.errors.empty())
    return PlatformError{-1, fmt::format("the trust store could not be loaded: {}", fmt::join(roots.errors, ", "))};
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

bool is_valid_server_name(std::string_view name) {
  if (is_ip_address(std::string(name))) return true;
  // One trailing dot marks a fully qualified name and is dropped; a second one leaves an empty
  // label, which is refused.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  std::string_view last;
  // The bound includes name.size() so that an empty last label is still seen. After the last
  // label, start is size + 1 and the loop ends.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    last = label;
    start = dot + 1;
  }
  // A last label of digits only would read as a malformed IPv4 address.
  return last.find_first_not_of("0123456789") != std::string_view::npos;
}

Status prepare_client(SSL* ssl, const std::string& name, bool verify) {
  const bool ip = is_ip_address(name);
  if (!ip && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return Error("could not set the TLS server name");
  // Without verification the server name is still sent, since a server may choose its certificate
  // by it.
  if (!verify) return ok();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Addresses and DNS names are matched against different certificate entries, so each needs its
  // own call. This sets the name to expect; the comparison happens during the handshake.
  const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) : SSL_set1_host(ssl, name.c_str());
  if (set != 1) return Error("could not set the name to verify");
  return ok();
}

std::string handshake_error_text(SSL* ssl, const boost::system::error_code& ec) {
  std::string text = ec.message();
  // The error code says just that verification failed; the reason is kept on the handle. A null
  // handle counts as no certificate error, leaving the message alone.
  const long verified = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verified != X509_V_OK) fmt::format_to(std::back_inserter(text), ": {}", X509_verify_cert_error_string(verified));
  return text;
}

}  // namespace pvk_common::verifier
