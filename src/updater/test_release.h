// The release signer's side for tests (test code only): a fixed Ed25519 test
// key trusted by this process, detached signatures made independently with
// PyNaCl, and the SHA-256 digests the metadata names.
#pragma once

#include <openssl/sha.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "libs/pvk_common/tls.h"
#include "libs/sys/testing/fakes.h"
#include "src/pvks_http/http_client.h"
#include "src/updater/update_hash.h"
#include "tests/support/daemons.h"
#include "tests/support/https_server.h"
#include "tests/support/support.h"

namespace libquendrix::updater::test_release {

inline const std::string kSeedHex(64, '7');  // 32 bytes of 0x77
inline constexpr const char* kKeyId = "test-key";

// Trusts the test signer's public key besides the built-in ones, as
// "test-key", while it lives.
class TrustTestSigner {
 public:
  TrustTestSigner()
      : env_(update_hash_env(), [](UpdateHashEnv& e) {
          std::array<uint8_t, 32> seed;
          seed.fill(0x77);
          std::array<uint8_t, 64> sk;
          TrustedUpdateKey key{kKeyId, "ed25519", {}};
          crypto_sign_seed_keypair(key.public_key.data(), sk.data(), seed.data());
          e.trusted_keys.push_back(key);
        }) {}

 private:
  sys::ScopedSource<UpdateHashEnv> env_;
};

// The Base64 of the detached signature over the metadata, by PyNaCl.
inline std::string sign(const std::string& metadata, const std::string& seed_hex = kSeedHex) {
  return qx_test::run_process({"/usr/bin/python3", qx_test::data_path("update/sign.py").string(), seed_hex}, metadata)
      .out;
}

inline std::string sha256_hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// One HTTPS server on loopback with the test CA's certificate, reached as each
// of `hosts` (port 443) through the HTTP client's connect-to override; the
// system trust store holds only the test CA while it lives.
class LoopbackHosts {
 public:
  explicit LoopbackHosts(const std::vector<std::string>& hosts) {
    pvk_common::tls::reset_tls_caches();
    const auto& c = qx_test::test_certificates();
    trust_->system.pem = {qx_test::read_file(c.dir / "ca.pem")};
    roots_.emplace(sys::trust_roots(), trust_);
    server_ = std::make_unique<qx_test::HttpsServer>(c.path("server.pem"), c.path("server.key"));
    std::vector<std::string> connect_to;
    for (const auto& h : hosts) connect_to.push_back(fmt::format("{}:443:127.0.0.1:{}", h, server_->port()));
    env_.emplace(pvks_http::http_client::http_client_env(),
                 [&](pvks_http::http_client::HttpClientEnv& e) { e.connect_to = connect_to; });
  }
  ~LoopbackHosts() {
    env_.reset();
    pvk_common::tls::reset_tls_caches();
  }
  LoopbackHosts(const LoopbackHosts&) = delete;
  LoopbackHosts& operator=(const LoopbackHosts&) = delete;

  qx_test::HttpsServer* server() const { return server_.get(); }

 private:
  std::optional<sys::ScopedSource<pvks_http::http_client::HttpClientEnv>> env_;
  std::shared_ptr<sys::FakeTrustRoots> trust_ = std::make_shared<sys::FakeTrustRoots>();
  std::optional<sys::ScopedSource<sys::TrustRootSource>> roots_;
  std::unique_ptr<qx_test::HttpsServer> server_;
};

}  // namespace libquendrix::updater::test_release
