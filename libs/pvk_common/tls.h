// The TLS-type cache: per host, the TLS implementation that last worked and
// whether that success accepted invalid certificates. Two process-wide maps,
// each behind its own read-write lock; the network transport fills them, an
// option change empties them.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pvk_common::tls {

enum class TlsType : uint8_t {
  Plain = 0,       // no TLS
  NativeTls = 1,   // the platform TLS
  BuiltinTls = 2,  // the TLS implementation with its own certificate verification
};

// The variant's name, as log lines print it: "Plain", "NativeTls", "BuiltinTls".
std::string_view tls_type_name(TlsType type);

// A map from host key to value behind a read-write lock.
template <class V>
class LockedMap {
 public:
  std::optional<V> get(std::string_view key) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(std::string(key));
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void insert(std::string key, V value) {
    std::unique_lock lock(mu_);
    map_.insert_or_assign(std::move(key), std::move(value));
  }
  void clear() {
    std::unique_lock lock(mu_);
    map_.clear();
  }
  size_t size() const {
    std::shared_lock lock(mu_);
    return map_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, V> map_;
};

LockedMap<TlsType>& tls_type_cache();
LockedMap<bool>& accept_invalid_cert_cache();

// Empties the TLS-type cache, then the accept-invalid-certificate cache, each
// under its own lock (never both at once).
void reset_tls_caches();

// The key of a URL in both maps: its authority without user information, cut
// from the text exactly as written (no case folding, no default port added or
// removed). The authority ends at the first '/', '?' or '#' after "://" (or after
// the start of a text without "://"); an '@' after that point never selects the
// key. A view into `url`.
std::string_view host_key_of_url(std::string_view url);

// Whether the URL text begins with "ws://" or "http://" (byte for byte): such
// URLs never touch the maps.
bool is_plain_url(std::string_view url);

// Plain for a plain URL; otherwise the type remembered for the URL's host key.
std::optional<TlsType> get_cached_tls_type(std::string_view url);

// false unless the option "allow-insecure-tls-fallback" is exactly "Y", and false
// for a plain URL; otherwise what was remembered for the URL's host key (nothing:
// not decided yet).
std::optional<bool> get_cached_tls_accept_invalid_cert(std::string_view url);

// Records a success for the URL's host key in both maps, one lock at a time;
// nothing for a plain URL.
void upsert_tls_cache(std::string_view url, TlsType type, bool accept_invalid_cert);

}  // namespace pvk_common::tls
