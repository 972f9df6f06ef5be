/*
 * Ranks hash functions by their place in one table, and has certificate_matches turn the highest
 * rank among the fingerprints back into the EVP function that digests the certificate for the
 * comparison.
 */
#include "libs/pvk_common/webrtc/native/fingerprint.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <iterator>

namespace pvk_common::webrtc::native {

namespace {

struct HashFunction {
  std::string_view name;
  const EVP_MD* (*md)();
};

// RFC 8122's registry without md2 and md5, weakest first.
const HashFunction kHashFunctions[] = {
    {"sha-1", &EVP_sha1}, {"sha-224", &EVP_sha224}, {"sha-256", &EVP_sha256},
    {"sha-384", &EVP_sha384}, {"sha-512", &EVP_sha512},
};

}  // namespace

std::optional<int> fingerprint_strength(std::string_view algorithm) {
  for (size_t i = 0; i < std::size(kHashFunctions); ++i)
    if (kHashFunctions[i].name == algorithm) return int(i) + 1;
  return std::nullopt;
}

bool certificate_matches(X509* cert, std::span<const Fingerprint> fingerprints) {
  // Rank 0 stands for "nothing usable", since real ranks start at 1: md5 alone leaves it at 0, and
  // the index strongest - 1 is never formed.
  int strongest = 0;
  for (const Fingerprint& f : fingerprints) strongest = std::max(strongest, fingerprint_strength(f.algorithm).value_or(0));
  if (!cert || strongest == 0) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!X509_digest(cert, kHashFunctions[strongest - 1].md(), digest, &len)) return false;
  bool match = false;
  // The length is compared first, so CRYPTO_memcmp never reads past a short digest. Several lines
  // may share the strongest hash; one equal digest is enough.
  for (const Fingerprint& f : fingerprints)
    match |= fingerprint_strength(f.algorithm) == strongest && f.digest.size() == len &&
             CRYPTO_memcmp(digest, f.digest.data(), len) == 0;
  return match;
}

}  // namespace pvk_common::webrtc::native
