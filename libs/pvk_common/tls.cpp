#include "libs/pvk_common/tls.h"

#include "libs/pvk_common/config/config.h"

namespace pvk_common::tls {

std::string_view tls_type_name(TlsType type) {
  switch (type) {
    case TlsType::Plain: return "Plain";
    case TlsType::NativeTls: return "NativeTls";
    case TlsType::BuiltinTls: return "BuiltinTls";
  }
  return "Plain";
}

LockedMap<TlsType>& tls_type_cache() {
  static LockedMap<TlsType> m;
  return m;
}

LockedMap<bool>& accept_invalid_cert_cache() {
  static LockedMap<bool> m;
  return m;
}

void reset_tls_caches() {
  tls_type_cache().clear();
  accept_invalid_cert_cache().clear();
}

std::string_view host_key_of_url(std::string_view url) {
  if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) url.remove_prefix(scheme_end + 3);
  // The authority only: user information before its last '@' goes, and an '@'
  // in the path, query or fragment is not looked at.
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return url;
}

bool is_plain_url(std::string_view url) { return url.starts_with("ws://") || url.starts_with("http://"); }

std::optional<TlsType> get_cached_tls_type(std::string_view url) {
  if (is_plain_url(url)) return TlsType::Plain;
  return tls_type_cache().get(host_key_of_url(url));
}

// nullopt means nothing is known for the host yet. Without the option the answer is false, even
// over a stored true.
std::optional<bool> get_cached_tls_accept_invalid_cert(std::string_view url) {
  if (config::Config::get_option("allow-insecure-tls-fallback") != "Y") return false;
  if (is_plain_url(url)) return false;
  return accept_invalid_cert_cache().get(host_key_of_url(url));
}

void upsert_tls_cache(std::string_view url, TlsType type, bool accept_invalid_cert) {
  if (is_plain_url(url)) return;
  const std::string key(host_key_of_url(url));
  tls_type_cache().insert(key, type);
  accept_invalid_cert_cache().insert(key, accept_invalid_cert);
}

}  // namespace pvk_common::tls
