// DTLS: the process's context, the certificates, the sessions over the ICE
// datagrams, and the way out of SCTP's packets through them.
#include "libs/pvk_common/webrtc/native/stack_core.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>

#include <fmt/core.h>

#include <random>

#include "libs/pvk_common/base/blocking.h"
#include "libs/pvk_common/log/detached.h"
#include "libs/pvk_common/log/log.h"

namespace pvk_common::webrtc::native::internal {

// ---- certificates ----

// A self-signed ECDSA P-256 certificate of its own for one peer connection.
Result<Certificate> generate_certificate() {
  assert_blocking_allowed("DTLS key generation");
  Certificate c;
  c.key = EVP_EC_gen("P-256");
  if (!c.key) return Error("DTLS key generation failed");
  c.cert = X509_new();
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  bool ok = c.cert && X509_set_version(c.cert, 2) &&
            ASN1_INTEGER_set_uint64(X509_get_serialNumber(c.cert), serial & 0x7FFFFFFFFFFFFFFFull) &&
            X509_gmtime_adj(X509_getm_notBefore(c.cert), -86400) &&
            X509_gmtime_adj(X509_getm_notAfter(c.cert), 30L * 86400) && X509_set_pubkey(c.cert, c.key);
  if (ok) {
    X509_NAME* name = X509_get_subject_name(c.cert);
    ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("WebRTC"), -1,
                                    -1, 0) &&
         X509_set_issuer_name(c.cert, name) && X509_sign(c.cert, c.key, EVP_sha256()) > 0;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok || !X509_digest(c.cert, EVP_sha256(), digest, &len)) return Error("DTLS certificate generation failed");
  c.fingerprint = hex_colon(digest, len);
  return c;
}

namespace {

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pem;
  if (bio && PEM_write_bio_X509(bio, cert)) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    if (n > 0) pem.assign(data, size_t(n));
  }
  BIO_free(bio);
  return pem;
}

}  // namespace

SSL_CTX* Loop::make_ssl_ctx() {
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  // Some peers refuse a handshake without an SRTP profile offered, data
  // channels only or not.
  SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AES128_CM_SHA1_80");
  // Every certificate is self-signed: the peer's is pinned to the remote
  // description's fingerprint instead of checked against authorities.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &Loop::verify);
  SSL_CTX_set_read_ahead(ctx, 1);
  return ctx;
}

// ---- DTLS ----

namespace {

// The write side of a DTLS session: each write is one record, sent as one
// datagram through the ICE agent.
BIO_METHOD* datagram_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ice datagram");
    BIO_meth_set_write(m, [](BIO* bio, const char* data, int n) -> int {
      auto* w = static_cast<Wire*>(BIO_get_data(bio));
      if (w && w->agent && n > 0) nice_agent_send(w->agent, w->stream, 1, guint(n), data);
      return n;
    });
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long {
      switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU: return kDtlsMtu;
        case BIO_CTRL_WPENDING:
        case BIO_CTRL_PENDING: return 0;
        default: return 0;
      }
    });
    BIO_meth_set_create(m, [](BIO* bio) -> int {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

}  // namespace

int Loop::verify(int, X509_STORE_CTX* store) {
  // Only the leaf is pinned; what else a peer sends does not matter.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto loop = Loop::instance();
  if (!ssl || !loop) return 0;
  const auto id = uint32_t(reinterpret_cast<uintptr_t>(SSL_get_ex_data(ssl, (*loop)->ssl_index())));
  auto pc = find(id);
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  return pc && cert && pc->g_check_certificate(cert) ? 1 : 0;
}

// The peer's certificate against the remote description's fingerprint.
bool PcCore::g_check_certificate(X509* peer) {
  std::optional<RemoteDescription> expected;
  {
    std::lock_guard lock(mu);
    expected = remote;
  }
  if (!expected || !certificate_matches(peer, expected->fingerprints)) return false;
  g_cert_matched = true;
  std::lock_guard lock(mu);
  peer_pem = pem_of(peer);
  return true;
}

void PcCore::g_maybe_start_dtls() {
  if (g_stopped || !wire->ssl || !g_ice_connected || g_handshake_started) return;
  g_handshake_started = true;
  g_handshake_deadline = g_get_monotonic_time() + kHandshakeLimitUs;
  if (g_dtls_client) g_handshake();
}

void PcCore::g_handshake() {
  ERR_clear_error();
  const int r = SSL_do_handshake(wire->ssl);
  if (r == 1) {
    if (!g_cert_matched || !SSL_get0_peer_certificate(wire->ssl)) {
      fail("remote DTLS certificate does not match the remote fingerprint");
      return;
    }
    g_handshake_done = true;
    g_last_heard = g_get_monotonic_time();
    report(PeerConnectionState::Connected);
    g_start_sctp();
    return;
  }
  const int err = SSL_get_error(wire->ssl, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
  char text[256] = "";
  ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
  fail(g_handshake_started && !g_cert_matched && SSL_get_verify_result(wire->ssl) != X509_V_OK
           ? "remote DTLS certificate does not match the remote fingerprint"
           : fmt::format("DTLS handshake failed: {}", text));
}

void PcCore::g_on_datagram(const uint8_t* data, size_t n) {
  if (g_stopped || n == 0 || !wire->ssl) return;
  // RFC 7983: 20-63 is DTLS; anything else here is not ours.
  if (data[0] < 20 || data[0] > 63) return;
  BIO_write(g_rbio, data, int(n));
  if (!g_handshake_done) {
    if (!g_handshake_started) {
      // A ClientHello can come before our ICE check succeeded: ICE works.
      g_ice_connected = true;
      g_handshake_started = true;
      g_handshake_deadline = g_get_monotonic_time() + kHandshakeLimitUs;
    }
    g_handshake();
    if (!g_handshake_done) return;
  }
  g_read_records();
  g_restore_window();
}

void PcCore::g_read_records() {
  static thread_local std::vector<uint8_t> buffer(65536);
  for (;;) {
    if (g_stopped || !wire->ssl) return;
    // OpenSSL's error queue is this thread's, and emptied after every failure
    // here: no clearing before each call on this path.
    const int n = SSL_read(wire->ssl, buffer.data(), int(buffer.size()));
    if (n > 0) {
      g_last_heard = g_get_monotonic_time();
      if (wire->sock) usrsctp_conninput(reinterpret_cast<void*>(uintptr_t(id)), buffer.data(), size_t(n), 0);
      continue;
    }
    const int err = SSL_get_error(wire->ssl, n);
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
    if (err == SSL_ERROR_ZERO_RETURN) {
      // The peer's close alert: the connection has ended.
      g_stopped = true;
      QX_DEBUG(kTarget, "WebRTC peer closed the DTLS connection");
      asio::co_spawn(ex, close_peer(shared_from_this(), true), pvk_common::log::Detached{});
      return;
    }
    fail("DTLS read failed");
    return;
  }
}

void PcCore::g_dtls_send(const void* data, size_t n) {
  if (g_stopped || !wire->ssl || !g_handshake_done) return;
  if (SSL_write(wire->ssl, data, int(n)) <= 0) ERR_clear_error();
}

namespace {

struct Delayed {
  uint32_t id;
  std::vector<uint8_t> packet;
};

}  // namespace

// The lossy path of the tests: loss in millionths, delay in milliseconds.
std::atomic<uint32_t> path_loss_ppm{0};
std::atomic<uint32_t> path_delay_ms{0};

int conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  const auto id = uint32_t(reinterpret_cast<uintptr_t>(addr));
  auto pc = find(id);
  if (!pc || length < sizeof(sctp_common_header)) return 0;
  static_cast<sctp_common_header*>(buffer)->crc32c = usrsctp_crc32c(buffer, length);
  const uint32_t loss = path_loss_ppm.load(std::memory_order_relaxed);
  const uint32_t delay = path_delay_ms.load(std::memory_order_relaxed);
  if (loss || delay) {
    static std::minstd_rand random(12345);
    if (loss && random() % 1000000 < loss) return 0;
    if (delay) {
      std::vector<uint8_t> packet(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
      pc->loop->post_after(delay, [id, packet = std::move(packet)] {
        if (auto later = find(id)) later->g_dtls_send(packet.data(), packet.size());
      });
      return 0;
    }
  }
  pc->g_dtls_send(buffer, length);
  return 0;
}

// On the GLib thread, once both descriptions are in: the DTLS session in the
// role the descriptions gave us.
void make_session(PcCore& pc, bool client) {
  Wire* w = pc.wire;
  if (w->ssl) return;
  SSL* ssl = SSL_new(pc.loop->ssl_ctx());
  if (!ssl) return pc.fail("DTLS session could not be made");
  SSL_use_certificate(ssl, pc.cert.cert);
  SSL_use_PrivateKey(ssl, pc.cert.key);
  SSL_set_ex_data(ssl, pc.loop->ssl_index(), reinterpret_cast<void*>(uintptr_t(pc.id)));
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio, -1);
  BIO* wbio = BIO_new(datagram_method());
  BIO_set_data(wbio, w);
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl, kDtlsMtu);
  DTLS_set_link_mtu(ssl, kDtlsMtu);
  if (client)
    SSL_set_connect_state(ssl);
  else
    SSL_set_accept_state(ssl);
  w->ssl = ssl;
  pc.g_rbio = rbio;
  pc.g_dtls_client = client;
  pc.g_maybe_start_dtls();
}

}  // namespace pvk_common::webrtc::native::internal
