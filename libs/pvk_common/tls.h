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

}  // namespace pvk_common::tls
