// The service's OpenSSL calls bound on first use (openssl_on_first_use.cpp):
// this program links them in place of libssl, as the service does.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Scans the process's own memory map for a mapped file whose path contains "/" plus the name. The
// slash ties the match to the start of a path component, so "libssl.so.3" is not found inside
// "mylibssl.so.3".
bool mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/" + library) != std::string::npos) return true;
  return false;
}

std::string hex(const unsigned char* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // High four bits first: 0xba gives 'b', then 'a'.
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::vector<unsigned char> unhex(const std::string& text) {
  std::vector<unsigned char> out;
  // Testing i + 1 keeps both digits in range and avoids size() - 1, which would wrap on empty
  // text; an odd last digit is dropped. "0a" becomes 10, and std::stoi throws on text that is not
  // hex.
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// A binding lasts as long as the process, so this test must run before any other that calls
// OpenSSL; gtest keeps the order of definition unless told to shuffle.
TEST(OpenSslOnFirstUse, LibrariesAreMappedAtTheFirstCallNotBefore) {
  EXPECT_FALSE(mapped("libssl.so.3"));
  EXPECT_FALSE(mapped("libcrypto.so.3"));
  // EVP_sha256 lives in libcrypto but is looked up through libssl, so this one call must map both.
  ASSERT_NE(EVP_sha256(), nullptr);
  EXPECT_TRUE(mapped("libssl.so.3"));
  EXPECT_TRUE(mapped("libcrypto.so.3"));
}

// The known answers of FIPS 180-2 (SHA-256) and FIPS 197 appendix C.1 (AES-128).
TEST(OpenSslOnFirstUse, DigestAndCipherGiveTheStandardsAnswers) {
  struct Case {
    std::string message, digest;
  };
  // "abc" fits one 64-byte block. The second message has 56 bytes, and with the padding byte and
  // 8-byte length (65 in all) it spills into a second.
  for (const Case& c : {Case{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                        Case{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                             "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"}}) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx, c.message.data(), c.message.size()), 1);
    ASSERT_EQ(EVP_DigestFinal_ex(ctx, md, &len), 1);
    EVP_MD_CTX_free(ctx);
    // Only the len bytes that the final call reported are compared, 32 for SHA-256; the buffer is
    // larger.
    EXPECT_EQ(hex(md, len), c.digest) << c.message;
  }

  const auto key = unhex("000102030405060708090a0b0c0d0e0f");
  const auto plain = unhex("00112233445566778899aabbccddeeff");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
  // The 16 input bytes are exactly one block, so with padding off EncryptUpdate yields the whole
  // ciphertext and no final call is needed.
  ASSERT_EQ(EVP_CIPHER_CTX_set_padding(ctx, 0), 1);
  unsigned char out[32];
  int len = 0;
  ASSERT_EQ(EVP_EncryptUpdate(ctx, out, &len, plain.data(), int(plain.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(hex(out, size_t(len)), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

// A TLS client over a BIO pair sends its hello; certificates load into a store;
// a refused PEM text leaves OpenSSL's own error behind.
TEST(OpenSslOnFirstUse, TlsClientCertificatesAndErrorsWork) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  ASSERT_NE(ssl, nullptr);
  ASSERT_EQ(SSL_set1_host(ssl, "example.test"), 1);
  BIO* inner = nullptr;
  BIO* outer = nullptr;
  ASSERT_EQ(BIO_new_bio_pair(&inner, 0, &outer, 0), 1);
  // The SSL object now owns inner, and SSL_free releases it; outer stays with the test and is
  // freed separately.
  SSL_set_bio(ssl, inner, inner);
  // Nobody answers on outer, so the handshake stops after writing its hello, waiting to read.
  EXPECT_EQ(SSL_get_error(ssl, SSL_connect(ssl)), SSL_ERROR_WANT_READ);
  const size_t pending = BIO_ctrl_pending(outer);
  // A record header takes five bytes; more than that must be pending for hello[5] to exist.
  ASSERT_GT(pending, 5u);
  std::vector<unsigned char> hello(pending);
  ASSERT_EQ(BIO_read(outer, hello.data(), int(hello.size())), int(pending));
  EXPECT_EQ(hello[0], 0x16);  // a handshake record
  EXPECT_EQ(hello[5], 0x01);  // holding a ClientHello
  SSL_free(ssl);
  BIO_free(outer);

  std::filesystem::path root;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla")) {
    root = entry.path();
    break;
  }
  ASSERT_FALSE(root.empty());
  std::ifstream in(root);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr) << root;
  // The store is borrowed from ctx and goes with it. Adding a certificate takes a reference of its
  // own, so cert is still freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  EXPECT_EQ(X509_STORE_add_cert(store, cert), 1);
  X509_free(cert);
  SSL_CTX_free(ctx);

  // ERR_get_error returns the oldest queued error, so leftovers must go before the parse that is
  // meant to fail.
  ERR_clear_error();
  const std::string junk = "not a certificate";
  bio = BIO_new_mem_buf(junk.data(), int(junk.size()));
  EXPECT_EQ(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), nullptr);
  BIO_free(bio);
  const unsigned long err = ERR_get_error();
  ASSERT_NE(err, 0u);
  EXPECT_STREQ(ERR_reason_error_string(err), "no start line");
  EXPECT_STREQ(X509_verify_cert_error_string(X509_V_ERR_CERT_HAS_EXPIRED), "certificate has expired");
}

}  // namespace
