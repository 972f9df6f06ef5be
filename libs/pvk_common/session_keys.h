// Per-stream frame sealing once a key exchange has agreed on a shared secret:
// one key per direction derived with keyed BLAKE2b from the secret and the
// handshake transcript (key-exchange version 1), or the secret itself for both
// directions (version 0). Each frame is a secretbox (XSalsa20-Poly1305,
// combined form) whose nonce is the direction's frame counter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/bytes_codec.h"

namespace pvk_common::tcp {

using Key = std::array<uint8_t, 32>;

// Authenticator length: a sealed frame is this much longer than its plaintext.
inline constexpr size_t kSealOverhead = 16;

// Direction bytes of the derivation.
inline constexpr uint8_t kClientToServer = 1;
inline constexpr uint8_t kServerToClient = 2;

// What the key exchange agreed on, fed into the derivation.
struct KeyExchangeTranscript {
  std::vector<uint8_t> client_public_key;  // must be 32 bytes
  std::vector<uint8_t> server_public_key;  // must be 32 bytes
  uint32_t server_version = 0;
  uint32_t agreed_version = 0;
};

class SessionKeys {
 public:
  // Single-key mode: `shared_secret` seals and opens, both counters 0. The
  // caller's copy of the secret is wiped.
  static SessionKeys single_key(Key& shared_secret);
  // Two-key mode: seal with `send_key`, open with `receive_key`. Both
  // arguments are wiped.
  static SessionKeys two_keys(Key& send_key, Key& receive_key);

  SessionKeys(SessionKeys&& o) noexcept;
  SessionKeys& operator=(SessionKeys&& o) noexcept;
  SessionKeys(const SessionKeys&) = delete;
  SessionKeys& operator=(const SessionKeys&) = delete;
  ~SessionKeys();

  // Seals the next frame: a new block of plaintext length + 16 (authenticator,
  // then ciphertext). Advances the send counter.
  bytes_codec::Bytes encrypt(std::span<const uint8_t> plaintext);
  // The same into `out`, which must hold plaintext.size() + 16 bytes.
  void encrypt_into(std::span<const uint8_t> plaintext, uint8_t* out);

  // Opens a received frame in place. Frames of 0 or 1 byte pass unchanged and
  // do not count. Any other frame advances the receive counter first, then
  // either becomes its plaintext or fails with "decryption error" (kind Other)
  // and is left unchanged.
  Status decrypt(bytes_codec::Bytes& frame);

  uint64_t send_counter() const { return send_counter_; }
  uint64_t receive_counter() const { return receive_counter_; }
  bool has_receive_key() const { return receive_key_.has_value(); }

 private:
  SessionKeys() = default;
  void wipe();

  Key key_{};
  uint64_t send_counter_ = 0;
  uint64_t receive_counter_ = 0;
  std::optional<Key> receive_key_;
};

// The key of one direction: keyed BLAKE2b-256 (key = shared secret) over
// "qvkx-spl", the direction byte, both versions (little-endian) and both
// public keys.
Result<Key> derive_direction_key(const Key& shared_secret, uint8_t direction,
                                 const KeyExchangeTranscript& transcript);

// Both direction keys; the client seals with the client-to-server key, the
// server with the other. The shared secret is wiped whatever the outcome.
Result<SessionKeys> derive_session_keys(Key& shared_secret, bool is_client,
                                        const KeyExchangeTranscript& transcript);

}  // namespace pvk_common::tcp
