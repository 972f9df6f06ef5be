// Securing a fresh rendezvous stream: the server's signed key exchange checked
// against the trusted rendezvous key, a random session key sealed to the
// server's box key, and the stream switched to per-frame encryption.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/base/secret.h"
#include "libs/pvk_common/protos/rendezvous.h"
#include "libs/pvk_common/session_keys.h"
#include "libs/pvk_common/stream.h"
#include "libs/sys/replaceable.h"

namespace libquendrix::pvks_http {

// The trusted rendezvous key: the option "key", else the built-in one (44
// Base64 characters).
std::string rendezvous_public_key();

// The signed parameters' payload: "qvkx-params" and the two-field record; none
// for a missing, mislabelled or malformed payload.
std::optional<pvk_common::protos::KeyExchangeParams> decode_key_exchange_params(
    std::optional<std::span<const uint8_t>> payload);

// Fresh key material for one handshake: the ephemeral public key, the session
// key sealed to the server's box key (48 bytes), and the session key. The
// session key is wiped when this goes.
struct SealedSessionKey {
  std::array<uint8_t, 32> public_key{};
  std::array<uint8_t, 48> sealed{};
  pvk_common::Secret<pvk_common::tcp::Key> session_key;
};
pvk_common::Result<std::unique_ptr<SealedSessionKey>> seal_session_key(const std::array<uint8_t, 32>& server_box_key);

// The handshake on a stream nothing has read yet: true when secured, false when
// the server's first frame was no key exchange (the frame is lost), or an error.
boost::asio::awaitable<pvk_common::Result<bool>> secure_rendezvous_stream(pvk_common::stream::Stream& stream,
                                                                          std::string key_text);

// What the handshake takes from the process; tests replace it through
// rendezvous_key_env().
struct RendezvousKeyEnv {
  uint64_t handshake_wait_ms = 18'000;  // each wait of the handshake
};
sys::Replaceable<RendezvousKeyEnv>& rendezvous_key_env();

}  // namespace libquendrix::pvks_http
