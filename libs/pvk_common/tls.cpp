#include "libs/pvk_common/tls.h"

namespace pvk_common::tls {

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

}  // namespace pvk_common::tls
