// The root certificates the operating system trusts for TLS server
// authentication, read afresh on every call. The TLS with its own verification
// adds the system's roots after its compiled-in set; the platform TLS verifies
// against its own store. On Linux both are the system CA bundle.
#pragma once

#include <string>
#include <vector>

#include "libs/sys/replaceable.h"

namespace sys {

struct RootCertificates {
  std::vector<std::string> pem;     // one PEM block per certificate, unparsed
  std::vector<std::string> errors;  // what went wrong while loading them
};

class TrustRootSource {
 public:
  virtual ~TrustRootSource() = default;
  // The roots the system's trust settings accept for TLS server authentication.
  virtual RootCertificates system_roots() = 0;
  // The trust store of the platform TLS.
  virtual RootCertificates platform_roots() = 0;
};

// The first CA bundle of the usual Linux places that can be read.
class LinuxTrustRoots : public TrustRootSource {
 public:
  RootCertificates system_roots() override;
  RootCertificates platform_roots() override { return system_roots(); }
};

// The PEM certificate blocks of a text, in order.
std::vector<std::string> split_pem_certificates(const std::string& text);

Replaceable<TrustRootSource>& trust_roots();

}  // namespace sys
