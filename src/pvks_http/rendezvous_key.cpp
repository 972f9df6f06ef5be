/*
 * Turns a raw rendezvous connection into an encrypted one. The caller passes a Base64 key,
 * normally from the option lookup here, and the handshake decodes it, waits for the server's first
 * frame and checks the signed box key in it against that key. It then seals a random session key
 * to the box key, sends the reply in plain, and only after that switches the stream to the session
 * key. Both network waits take their limit from a replaceable settings slot, so a test can shorten
 * them.
 */
#include "src/pvks_http/rendezvous_key.h"

#include <sodium.h>

#include <memory>

#include "libs/pvk_common/base/secret.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/password_security.h"
#include "libs/pvk_common/proxy_connect.h"

namespace libquendrix::pvks_http {

namespace asio = boost::asio;
namespace protos = pvk_common::protos;
using pvk_common::Error;

namespace {

// The built-in key, kept as two halves that give it when combined.
constexpr std::array<uint8_t, 32> kKeyA = {0xaa, 0xed, 0xcb, 0x45, 0x17, 0x4d, 0xf4, 0x4c, 0x22, 0x21, 0x70,
                                           0x41, 0xa6, 0x9b, 0x8c, 0x21, 0x03, 0xd5, 0x32, 0xfd, 0x27, 0xf8,
                                           0xd8, 0x51, 0x79, 0x39, 0xe4, 0xd9, 0x2e, 0x89, 0xb9, 0x73};
constexpr std::array<uint8_t, 32> kKeyB = {0xc4, 0xf0, 0x9e, 0xf1, 0x48, 0x7e, 0xb7, 0x1f, 0x5b, 0x93, 0xc4,
                                           0x0f, 0xab, 0x8d, 0x23, 0xb0, 0x74, 0x48, 0x24, 0x0e, 0xa1, 0x9c,
                                           0xfc, 0xee, 0x12, 0x88, 0x7d, 0x54, 0x63, 0xa4, 0xb3, 0xae};

constexpr std::string_view kParamsLabel = "qvkx-params";

// The payload of a combined-form signed message, or none.
std::optional<std::vector<uint8_t>> open_signed(std::span<const uint8_t> signed_message,
                                                const std::vector<uint8_t>& key) {
  // The combined form is a 64-byte signature followed by the payload, so this guard also keeps the
  // subtraction below from wrapping around. A 96-byte message yields a 32-byte payload, and one of
  // exactly 64 bytes can yield an empty one.
  if (signed_message.size() < crypto_sign_BYTES) return std::nullopt;
  std::vector<uint8_t> payload(signed_message.size() - crypto_sign_BYTES);
  unsigned long long n = 0;
  // libsodium reads 32 bytes from the key without knowing its length; the handshake checks that
  // size before calling here.
  if (crypto_sign_open(payload.data(), &n, signed_message.data(), signed_message.size(), key.data()) != 0)
    return std::nullopt;
  payload.resize(n);
  return payload;
}

}  // namespace

std::string rendezvous_public_key() {
  std::string key = pvk_common::config::Config::get_option("key");
  // A configured key is returned unchecked; a malformed one shows up later, as the handshake's
  // invalid public key error.
  if (!key.empty()) return key;
  std::vector<uint8_t> raw(32);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = kKeyA[i] ^ kKeyB[i];
  return pvk_common::password_security::base64_encode(raw);
}

std::optional<protos::KeyExchangeParams> decode_key_exchange_params(std::optional<std::span<const uint8_t>> payload) {
  // The length check comes first because the comparison below reads 11 bytes from the payload. It
  // also covers a payload that is absent because its signature did not open.
  if (!payload || payload->size() < kParamsLabel.size()) return std::nullopt;
  if (std::string_view(reinterpret_cast<const char*>(payload->data()), kParamsLabel.size()) != kParamsLabel)
    return std::nullopt;
  auto params = protos::KeyExchangeParams::parse_from_bytes(payload->subspan(kParamsLabel.size()));
  if (!params) return std::nullopt;
  return std::move(*params);
}

pvk_common::Result<std::unique_ptr<SealedSessionKey>> seal_session_key(const std::array<uint8_t, 32>& server_box_key) {
  auto out = std::make_unique<SealedSessionKey>();
  uint8_t secret[crypto_box_SECRETKEYBYTES];
  crypto_box_keypair(out->public_key.data(), secret);
  randombytes_buf(out->session_key->data(), out->session_key->size());
  // A constant nonce works here because the key pair is new on every call, so no nonce repeats
  // under the same pair of keys. Reusing the ephemeral key would break that.
  const uint8_t nonce[crypto_box_NONCEBYTES] = {0};
  const int rc = crypto_box_easy(out->sealed.data(), out->session_key->data(), out->session_key->size(), nonce,
                                 server_box_key.data(), secret);
  // The ephemeral secret is wiped before the result is looked at, so the failure path erases it
  // too.
  pvk_common::wipe_bytes(secret, sizeof secret);
  if (rc != 0) return Error("Handshake failed: the session key could not be sealed");
  return out;
}

asio::awaitable<pvk_common::Result<bool>> secure_rendezvous_stream(pvk_common::stream::Stream& stream,
                                                                   std::string key_text) {
  auto decoded = pvk_common::password_security::base64_decode(key_text);
  if (!decoded || decoded->size() != 32) co_return Error("Handshake failed: invalid public key from rendezvous server");
  const std::vector<uint8_t> key = std::move(*decoded);

  auto read = stream.next();
  auto frame = co_await pvk_common::proxy::within(rendezvous_key_env().get()->handshake_wait_ms, std::move(read));
  // The result is nested: the outer level is empty when the deadline passed, the next holds a read
  // error, the next is empty when the stream ended, and the innermost is the frame.
  if (!frame) co_return pvk_common::deadline_elapsed();
  // An ended stream, a read error or any other first message: not secured.
  if (!frame->ok() || !**frame) co_return false;
  auto message = protos::RendezvousMessage::parse_from_bytes((***frame).span());
  if (!message || !message->has_key_exchange()) co_return false;
  const protos::KeyExchange& exchange = message->key_exchange();

  if (exchange.keys.size() != 1) co_return Error("Handshake failed: invalid key exchange message");
  auto their = open_signed(exchange.keys[0].span(), key);
  if (!their) co_return Error("Signature mismatch in key exchange");
  if (their->size() != 32) co_return Error("Wrong their public length in key exchange");
  std::array<uint8_t, 32> box_key;
  std::copy(their->begin(), their->end(), box_key.begin());

  // The top bit of the last byte is ignored by X25519, so it can serve as a flag without changing
  // the key. Set, it makes signed parameters mandatory; clear, they are checked only if present,
  // so version 1 without parameters passes.
  if ((box_key[31] & 0x80) || !exchange.signed_params.empty()) {
    // With the flag set and no parameters sent, the empty span is too short to open, and the error
    // below results.
    auto opened = open_signed(exchange.signed_params.span(), key);
    auto params = decode_key_exchange_params(opened ? std::optional(std::span<const uint8_t>(*opened)) : std::nullopt);
    if (!params) co_return Error("Missing or invalid signed key exchange parameters");
    if (params->public_key.view() != std::string_view(reinterpret_cast<const char*>(box_key.data()), 32) ||
        params->version != exchange.version)
      co_return Error("Key exchange version or public key does not match its signature");
  }

  auto sealed = seal_session_key(box_key);
  if (!sealed) co_return std::move(sealed).error();
  // Any nonzero version is answered with 1, so an offered 7 gets 1 and an offered 0 gets 0.
  const uint32_t reply_version = exchange.version != 0 ? 1 : 0;
  protos::RendezvousMessage reply;
  auto& out = reply.mut_key_exchange();
  out.keys = {protos::Bytes::copy_of((*sealed)->public_key), protos::Bytes::copy_of((*sealed)->sealed)};
  out.version = reply_version;
  auto send = stream.send(reply);
  auto sent = co_await pvk_common::proxy::within(rendezvous_key_env().get()->handshake_wait_ms, std::move(send));
  if (!sent) co_return pvk_common::deadline_elapsed();
  if (!*sent) co_return std::move(*sent).error();

  pvk_common::tcp::KeyExchangeTranscript transcript{
      std::vector<uint8_t>((*sealed)->public_key.begin(), (*sealed)->public_key.end()),
      std::vector<uint8_t>(box_key.begin(), box_key.end()), exchange.version, reply_version};
  // This must follow the send: the server learns the session key from the reply, which therefore
  // has to travel unencrypted.
  if (auto st = stream.set_key(*(*sealed)->session_key, true, transcript); !st) co_return std::move(st).error();
  co_return true;
}

sys::Replaceable<RendezvousKeyEnv>& rendezvous_key_env() {
  static sys::Replaceable<RendezvousKeyEnv> slot(std::make_shared<RendezvousKeyEnv>());
  return slot;
}

}  // namespace libquendrix::pvks_http
