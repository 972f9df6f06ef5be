/*
 * Turns one shared secret into the keys of a stream and seals and opens its frames with them.
 * derive_session_keys runs the keyed hash once per direction and hands both results to two_keys,
 * while single_key takes the secret as it is. After that, encrypt and decrypt each step their own
 * counter, which is never sent, so both ends must handle the same frames in the same order. Key
 * material is wiped wherever it is handed on, which is why the factories take their keys by
 * non-const reference.
 */
#include "libs/pvk_common/session_keys.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace pvk_common::tcp {

namespace {

// Exactly 8 characters and no terminating zero, so sizeof adds just these bytes to the hash.
constexpr char kLabel[8] = {'q', 'v', 'k', 'x', '-', 's', 'p', 'l'};

// Nonce: the counter little-endian in the first 8 bytes, zeros after.
void make_nonce(uint64_t counter, uint8_t (&nonce)[crypto_secretbox_NONCEBYTES]) {
  std::memset(nonce, 0, sizeof nonce);
  // Counter 258 (0x0102) gives nonce[0] = 2, nonce[1] = 1 and zeros in the rest.
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
}

void put_le32(uint8_t (&out)[4], uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

void ensure_sodium() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result
  // counts as failure. The static makes the call happen once, even with several threads.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

Error decryption_error() { return Error::io(IoKind::Other, "decryption error"); }

}  // namespace

// The secretbox calls take bare key pointers without a length, so a size mismatch has to stop the
// build here.
static_assert(crypto_secretbox_KEYBYTES == 32 && crypto_secretbox_MACBYTES == kSealOverhead);

SessionKeys SessionKeys::single_key(Key& shared_secret) {
  SessionKeys k;
  k.key_ = shared_secret;
  pvk_common::wipe(shared_secret);
  return k;
}

SessionKeys SessionKeys::two_keys(Key& send_key, Key& receive_key) {
  SessionKeys k;
  k.key_ = send_key;
  k.receive_key_ = receive_key;
  pvk_common::wipe(send_key);
  pvk_common::wipe(receive_key);
  return k;
}

// Moving a std::array copies its bytes, so the source is wiped to leave one holder of the key. The
// counters come along because restarting them under the same key would repeat nonces.
SessionKeys::SessionKeys(SessionKeys&& o) noexcept
    : key_(o.key_),
      send_counter_(o.send_counter_),
      receive_counter_(o.receive_counter_),
      receive_key_(o.receive_key_) {
  o.wipe();
}

SessionKeys& SessionKeys::operator=(SessionKeys&& o) noexcept {
  // Without this check a self-move would wipe the keys before copying them.
  if (this != &o) {
    wipe();
    key_ = o.key_;
    send_counter_ = o.send_counter_;
    receive_counter_ = o.receive_counter_;
    receive_key_ = o.receive_key_;
    o.wipe();
  }
  return *this;
}

SessionKeys::~SessionKeys() { wipe(); }

void SessionKeys::wipe() {
  pvk_common::wipe(key_);
  // Wiped before reset, since reset alone would leave the key bytes in memory.
  if (receive_key_) pvk_common::wipe(*receive_key_);
  receive_key_.reset();
}

void SessionKeys::encrypt_into(std::span<const uint8_t> plaintext, uint8_t* out) {
  // Incremented before use, so the first frame is sealed with counter 1, matching the order in
  // decrypt.
  ++send_counter_;
  uint8_t nonce[crypto_secretbox_NONCEBYTES];
  make_nonce(send_counter_, nonce);
  crypto_secretbox_easy(out, plaintext.data(), plaintext.size(), nonce, key_.data());
}

bytes_codec::Bytes SessionKeys::encrypt(std::span<const uint8_t> plaintext) {
  bytes_codec::Bytes sealed = bytes_codec::Bytes::uninitialized(plaintext.size() + kSealOverhead);
  encrypt_into(plaintext, sealed.data());
  return sealed;
}

Status SessionKeys::decrypt(bytes_codec::Bytes& frame) {
  if (frame.size() < 2) return ok();
  // Counted before the length check, so even a frame of 2 to 15 bytes uses up a counter value.
  ++receive_counter_;
  if (frame.size() < kSealOverhead) return decryption_error();
  uint8_t nonce[crypto_secretbox_NONCEBYTES];
  make_nonce(receive_counter_, nonce);
  const Key& k = receive_key_ ? *receive_key_ : key_;
  uint8_t* p = frame.data();
  // Cannot underflow after the check above; a 16-byte frame gives 0, an authenticator over an
  // empty plaintext.
  const size_t clen = frame.size() - kSealOverhead;
  // Verify first, then decrypt onto the ciphertext itself: the plaintext ends
  // up 16 bytes into the block, which then drops its first 16 bytes. A frame
  // that fails is left untouched.
  if (crypto_secretbox_open_detached(p + kSealOverhead, p + kSealOverhead, p, clen, nonce,
                                     k.data()) != 0) {
    return decryption_error();
  }
  frame.advance(kSealOverhead);
  return ok();
}

Result<Key> derive_direction_key(const Key& shared_secret, uint8_t direction,
                                 const KeyExchangeTranscript& transcript) {
  // The updates below read exactly 32 bytes from each vector, so other lengths must be refused
  // first.
  if (transcript.client_public_key.size() != 32 || transcript.server_public_key.size() != 32) {
    return Error("key exchange transcript has a public key of the wrong length");
  }
  ensure_sodium();
  crypto_generichash_state st;
  uint8_t server_version[4], agreed_version[4];
  put_le32(server_version, transcript.server_version);
  put_le32(agreed_version, transcript.agreed_version);
  Key out{};
  // The order and widths of these updates are part of the protocol: 8 + 1 + 4 + 4 + 32 + 32 = 81
  // bytes. Both ends must hash them identically or their keys differ.
  const bool good =
      crypto_generichash_init(&st, shared_secret.data(), shared_secret.size(), out.size()) == 0 &&
      crypto_generichash_update(&st, reinterpret_cast<const uint8_t*>(kLabel), sizeof kLabel) == 0 &&
      crypto_generichash_update(&st, &direction, 1) == 0 &&
      crypto_generichash_update(&st, server_version, 4) == 0 &&
      crypto_generichash_update(&st, agreed_version, 4) == 0 &&
      crypto_generichash_update(&st, transcript.client_public_key.data(), 32) == 0 &&
      crypto_generichash_update(&st, transcript.server_public_key.data(), 32) == 0 &&
      crypto_generichash_final(&st, out.data(), out.size()) == 0;
  // The state holds the keyed hash's secret material.
  pvk_common::wipe_bytes(&st, sizeof st);
  if (!good) {
    pvk_common::wipe(out);
    return Error("key derivation failed");
  }
  Result<Key> result(out);
  pvk_common::wipe(out);
  return result;
}

Result<SessionKeys> derive_session_keys(Key& shared_secret, bool is_client,
                                        const KeyExchangeTranscript& transcript) {
  Result<Key> k1 = derive_direction_key(shared_secret, kClientToServer, transcript);
  if (!k1.ok()) {
    pvk_common::wipe(shared_secret);
    return std::move(k1).error();
  }
  Result<Key> k2 = derive_direction_key(shared_secret, kServerToClient, transcript);
  // The second derivation was the last use of the secret, and wiping before the check covers both
  // outcomes.
  pvk_common::wipe(shared_secret);
  if (!k2.ok()) {
    pvk_common::wipe(*k1);
    return std::move(k2).error();
  }
  // two_keys wipes both temporaries.
  return is_client ? SessionKeys::two_keys(*k1, *k2) : SessionKeys::two_keys(*k2, *k1);
}

}  // namespace pvk_common::tcp
