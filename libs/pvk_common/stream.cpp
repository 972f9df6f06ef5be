/*
 * Gives the three carriers one interface by trying each alternative of the variant in turn and
 * forwarding the call to the one that is held. WebRTC carriers come from an opener installed at
 * run time and kept in a mutex-guarded slot. set_key is where a finished key exchange takes
 * effect: TCP and WebSocket receive SessionKeys, WebRTC only a flag.
 */
#include "libs/pvk_common/stream.h"

#include <fmt/core.h>

#include <mutex>

#include "libs/pvk_common/base/secret.h"
#include "libs/pvk_common/proxy_connect.h"

namespace pvk_common::stream {

namespace asio = boost::asio;

namespace {

struct OpenerSlot {
  std::mutex mu;
  WebRtcOpener opener;
};
// A function-local static is built on first use, so an opener can be installed even during static
// initialisation.
OpenerSlot& opener_slot() {
  static OpenerSlot slot;
  return slot;
}

}  // namespace

void set_webrtc_opener(WebRtcOpener opener) {
  std::lock_guard lock(opener_slot().mu);
  opener_slot().opener = std::move(opener);
}

asio::awaitable<Result<std::unique_ptr<WebRtcCarrier>>> open_webrtc(std::string endpoint, uint64_t timeout_ms,
                                                                     bool relay_only) {
  // Copied under the lock and called after its release, so the mutex is not held across a
  // suspension. The copy also keeps the callable alive until the await ends, even if another
  // opener is installed meanwhile.
  WebRtcOpener opener;
  {
    std::lock_guard lock(opener_slot().mu);
    opener = opener_slot().opener;
  }
  if (!opener) co_return Error("WebRTC I/O runtime unavailable");
  co_return co_await opener(std::move(endpoint), timeout_ms, relay_only);
}

Stream::Stream(tcp::FramedStream s) : s_(std::move(s)) {}
Stream::Stream(websocket::WsStream s) : s_(std::move(s)) {}
Stream::Stream(std::unique_ptr<WebRtcCarrier> s) : s_(std::move(s)) {}

Stream::Carrier Stream::carrier() const {
  // The indexes follow the order of the alternatives in s_, so reordering the variant means
  // changing these cases too.
  switch (s_.index()) {
    case 0: return Carrier::Tcp;
    case 1: return Carrier::WebSocket;
    default: return Carrier::WebRtc;
  }
}

asio::awaitable<Status> Stream::send(const protos::RendezvousMessage& message) {
  auto bytes = message.write_to_bytes();
  if (!bytes) co_return std::move(bytes).error();
  const std::span<const uint8_t> frame(*bytes);
  if (auto* t = tcp()) co_return co_await t->send_raw(frame);
  if (auto* w = ws()) co_return co_await w->send_raw(frame);
  co_return co_await webrtc()->send(frame);
}

asio::awaitable<Result<std::optional<Bytes>>> Stream::next() {
  if (auto* t = tcp()) co_return co_await t->next();
  if (auto* w = ws()) co_return co_await w->next();
  co_return co_await webrtc()->next();
}

asio::awaitable<Result<std::optional<Bytes>>> Stream::next_timeout(uint64_t ms) {
  auto op = next();
  auto r = co_await proxy::within(ms, std::move(op));
  // An empty outer result means the time ran out; an error from the carrier itself sits inside r
  // and is passed on below.
  if (!r) co_return std::optional<Bytes>();  // a time-out reads as the end of the stream
  co_return std::move(*r);
}

Status Stream::set_key(tcp::Key& shared_secret, bool is_client, const tcp::KeyExchangeTranscript& transcript) {
  const uint32_t version = transcript.agreed_version;
  // The variant holds one alternative, so at most one branch runs and keys is moved from once.
  auto install = [this](tcp::SessionKeys keys) {
    if (auto* t = tcp()) t->set_keys(std::move(keys));
    if (auto* w = ws()) w->set_keys(std::move(keys));
  };
  // Tested before the carrier is looked at, so version 2, for example, is refused on all three.
  if (version > 1) {
    wipe_bytes(shared_secret.data(), shared_secret.size());
    return Error(fmt::format("unsupported key exchange version {}", version));
  }
  // This branch wipes the secret itself because it never reaches single_key or
  // derive_session_keys, which do so on the paths below.
  if (auto* r = webrtc()) {
    wipe_bytes(shared_secret.data(), shared_secret.size());
    if (version == 1) return Error("key exchange version 1 does not apply to WebRTC");
    r->set_key_exchanged();
    return ok();
  }
  if (version == 0) {
    install(tcp::SessionKeys::single_key(shared_secret));
    return ok();
  }
  auto keys = tcp::derive_session_keys(shared_secret, is_client, transcript);
  // Returning before install leaves the keys already in use untouched.
  if (!keys) return std::move(keys).error();
  install(std::move(*keys));
  return ok();
}

}  // namespace pvk_common::stream
