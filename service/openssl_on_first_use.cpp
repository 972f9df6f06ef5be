// The service's calls into OpenSSL, bound when each is first made.
//
// The service reaches OpenSSL only for TLS, the fingerprint's cipher and the
// update's digest, none of which an idle service or its configuration sync
// needs; linked the usual way, libssl and libcrypto would be mapped and
// relocated at every start (most of the dynamic loader's work, and some
// 1.5 MiB of resident memory). Each function the program calls is defined here
// instead, hidden inside the program: its first call opens libssl (and with it
// libcrypto) and looks the real function up; later calls go straight to it.
// The compiler checks every signature against OpenSSL's own declarations. A
// call not listed here links libssl in again, which the service's tests refuse.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "service/on_first_use.h"

static_assert(OPENSSL_VERSION_MAJOR == 3, "the library name below is OpenSSL 3's");

// libssl's dependencies, libcrypto among them, are searched too.
#define QX_ON_FIRST_USE(ret, name, params, args) \
  QX_BOUND_ON_FIRST_USE("libssl.so.3", __attribute__((visibility("hidden"))), ret, name, params, args, )

QX_ON_FIRST_USE(long, BIO_ctrl, (BIO* bp, int cmd, long larg, void* parg), (bp, cmd, larg, parg))
QX_ON_FIRST_USE(size_t, BIO_ctrl_pending, (BIO* b), (b))
QX_ON_FIRST_USE(int, BIO_free, (BIO* a), (a))
QX_ON_FIRST_USE(int, BIO_new_bio_pair, (BIO** bio1, size_t writebuf1, BIO** bio2, size_t writebuf2),
                (bio1, writebuf1, bio2, writebuf2))
QX_ON_FIRST_USE(BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))
QX_ON_FIRST_USE(int, BIO_read, (BIO* b, void* data, int dlen), (b, data, dlen))
QX_ON_FIRST_USE(int, BIO_write, (BIO* b, const void* data, int dlen), (b, data, dlen))
QX_ON_FIRST_USE(void, ERR_clear_error, (void), ())
QX_ON_FIRST_USE(unsigned long, ERR_get_error, (void), ())
QX_ON_FIRST_USE(const char*, ERR_lib_error_string, (unsigned long e), (e))
QX_ON_FIRST_USE(const char*, ERR_reason_error_string, (unsigned long e), (e))
QX_ON_FIRST_USE(void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX* c), (c))
QX_ON_FIRST_USE(EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), ())
QX_ON_FIRST_USE(int, EVP_CIPHER_CTX_set_padding, (EVP_CIPHER_CTX* c, int pad), (c, pad))
QX_ON_FIRST_USE(int, EVP_DigestFinal_ex, (EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s), (ctx, md, s))
QX_ON_FIRST_USE(int, EVP_DigestInit_ex, (EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl))
QX_ON_FIRST_USE(int, EVP_DigestUpdate, (EVP_MD_CTX* ctx, const void* d, size_t cnt), (ctx, d, cnt))
QX_ON_FIRST_USE(int, EVP_EncryptInit_ex,
                (EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                 const unsigned char* iv),
                (ctx, cipher, impl, key, iv))
QX_ON_FIRST_USE(int, EVP_EncryptUpdate,
                (EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
                (ctx, out, outl, in, inl))
QX_ON_FIRST_USE(void, EVP_MD_CTX_free, (EVP_MD_CTX* ctx), (ctx))
QX_ON_FIRST_USE(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
QX_ON_FIRST_USE(const EVP_CIPHER*, EVP_aes_128_ecb, (void), ())
QX_ON_FIRST_USE(const EVP_MD*, EVP_sha256, (void), ())
QX_ON_FIRST_USE(X509*, PEM_read_bio_X509, (BIO* bp, X509** x, pem_password_cb* cb, void* u), (bp, x, cb, u))
QX_ON_FIRST_USE(long, SSL_CTX_ctrl, (SSL_CTX* ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))
QX_ON_FIRST_USE(void, SSL_CTX_free, (SSL_CTX* ctx), (ctx))
QX_ON_FIRST_USE(X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX* ctx), (ctx))
QX_ON_FIRST_USE(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX* ctx), (ctx))
QX_ON_FIRST_USE(void*, SSL_CTX_get_ex_data, (const SSL_CTX* ssl, int idx), (ssl, idx))
QX_ON_FIRST_USE(SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx))
QX_ON_FIRST_USE(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))
QX_ON_FIRST_USE(void, SSL_CTX_set_cert_store, (SSL_CTX* ctx, X509_STORE* store), (ctx, store))
QX_ON_FIRST_USE(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX* ctx, void* u), (ctx, u))
QX_ON_FIRST_USE(int, SSL_CTX_set_default_verify_paths, (SSL_CTX* ctx), (ctx))
QX_ON_FIRST_USE(int, SSL_CTX_set_ex_data, (SSL_CTX* ssl, int idx, void* data), (ssl, idx, data))
QX_ON_FIRST_USE(uint64_t, SSL_CTX_set_options, (SSL_CTX* ctx, uint64_t op), (ctx, op))
QX_ON_FIRST_USE(void, SSL_CTX_set_verify, (SSL_CTX* ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback))
QX_ON_FIRST_USE(int, SSL_accept, (SSL* ssl), (ssl))
QX_ON_FIRST_USE(int, SSL_connect, (SSL* ssl), (ssl))
QX_ON_FIRST_USE(long, SSL_ctrl, (SSL* ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))
QX_ON_FIRST_USE(void, SSL_free, (SSL* ssl), (ssl))
QX_ON_FIRST_USE(X509_VERIFY_PARAM*, SSL_get0_param, (SSL* ssl), (ssl))
QX_ON_FIRST_USE(int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code))
QX_ON_FIRST_USE(void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx))
QX_ON_FIRST_USE(int, SSL_get_shutdown, (const SSL* ssl), (ssl))
QX_ON_FIRST_USE(long, SSL_get_verify_result, (const SSL* ssl), (ssl))
QX_ON_FIRST_USE(SSL*, SSL_new, (SSL_CTX* ctx), (ctx))
QX_ON_FIRST_USE(int, SSL_read, (SSL* ssl, void* buf, int num), (ssl, buf, num))
QX_ON_FIRST_USE(int, SSL_set1_host, (SSL* s, const char* hostname), (s, hostname))
QX_ON_FIRST_USE(void, SSL_set_bio, (SSL* s, BIO* rbio, BIO* wbio), (s, rbio, wbio))
QX_ON_FIRST_USE(int, SSL_set_ex_data, (SSL* ssl, int idx, void* data), (ssl, idx, data))
QX_ON_FIRST_USE(int, SSL_write, (SSL* ssl, const void* buf, int num), (ssl, buf, num))
QX_ON_FIRST_USE(const SSL_METHOD*, TLS_client_method, (void), ())
QX_ON_FIRST_USE(const SSL_METHOD*, TLS_method, (void), ())
QX_ON_FIRST_USE(const SSL_METHOD*, TLS_server_method, (void), ())
QX_ON_FIRST_USE(int, X509_STORE_add_cert, (X509_STORE* ctx, X509* x), (ctx, x))
QX_ON_FIRST_USE(void, X509_STORE_free, (X509_STORE* v), (v))
QX_ON_FIRST_USE(X509_STORE*, X509_STORE_new, (void), ())
QX_ON_FIRST_USE(int, X509_STORE_set_flags, (X509_STORE* ctx, unsigned long flags), (ctx, flags))
QX_ON_FIRST_USE(int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM* param, const char* ipasc), (param, ipasc))
QX_ON_FIRST_USE(void, X509_free, (X509* a), (a))
QX_ON_FIRST_USE(const char*, X509_verify_cert_error_string, (long n), (n))
