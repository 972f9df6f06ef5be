/*
 * Tries a fixed list of CA bundle paths in order and splits the first one that opens into its PEM
 * blocks. Later bundles are not read or merged. Errors met on the way stay in the result, beside
 * the roots of a later path that opened.
 */
#include "libs/sys/trust_roots.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>

#include "libs/sys/file_bytes.h"

namespace sys {

namespace {

// Debian and Ubuntu, Fedora and RHEL, openSUSE, Alpine.
constexpr const char* kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

}  // namespace

std::vector<std::string> split_pem_certificates(const std::string& text) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string::npos) {
    // A block without its end marker stops the split; the blocks before it are kept.
    const size_t end = text.find(kEnd, pos);
    if (end == std::string::npos) break;
    out.push_back(text.substr(pos, end + kEnd.size() - pos) + "\n");
    pos = end + kEnd.size();
  }
  return out;
}

RootCertificates LinuxTrustRoots::system_roots() {
  RootCertificates roots;
  for (const char* path : kBundles) {
    FileBytes text = read_file_bytes(path);
    if (text.open_failed()) {
      // A missing file is expected, since each distribution has its own path; other failures are
      // noted and the search goes on.
      if (text.err != ENOENT) roots.errors.push_back(fmt::format("{}: {}", path, std::strerror(text.err)));
      continue;
    }
    roots.pem = split_pem_certificates(text.text);
    return roots;
  }
  roots.errors.push_back("no system CA bundle found");
  return roots;
}

Replaceable<TrustRootSource>& trust_roots() {
  static Replaceable<TrustRootSource> slot(std::make_shared<LinuxTrustRoots>());
  return slot;
}

}  // namespace sys
