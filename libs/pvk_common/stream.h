// One network connection to a peer, whichever carrier it runs on: the TCP
// framed stream, the WebSocket stream, or a WebRTC data channel. Each carries
// whole frames; rendezvous messages travel as one frame each. Include only
// where Asio is already in use.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/bytes_codec.h"
#include "libs/pvk_common/protos/rendezvous.h"
#include "libs/pvk_common/session_keys.h"
#include "libs/pvk_common/tcp.h"
#include "libs/pvk_common/websocket.h"

namespace pvk_common::stream {

using bytes_codec::Bytes;

// The WebRTC carrier as Stream sees it; the WebRTC transport supplies it.
// Its frames are never sealed here.
class WebRtcCarrier {
 public:
  virtual ~WebRtcCarrier() = default;
  virtual boost::asio::awaitable<Status> send(std::span<const uint8_t> frame) = 0;
  virtual boost::asio::awaitable<Result<std::optional<Bytes>>> next() = 0;
  // Key-exchange version 0 sets the transport's key-exchange flag.
  virtual void set_key_exchanged() = 0;
};

// Opens a WebRTC carrier for a "webrtc://" endpoint (endpoint, time-out in
// milliseconds, relay only). Until the WebRTC transport installs one, every
// endpoint fails with "WebRTC I/O runtime unavailable".
using WebRtcOpener = std::function<boost::asio::awaitable<Result<std::unique_ptr<WebRtcCarrier>>>(
    std::string endpoint, uint64_t timeout_ms, bool relay_only)>;
void set_webrtc_opener(WebRtcOpener opener);
boost::asio::awaitable<Result<std::unique_ptr<WebRtcCarrier>>> open_webrtc(std::string endpoint, uint64_t timeout_ms,
                                                                            bool relay_only);

class Stream {
 public:
  enum class Carrier { Tcp, WebSocket, WebRtc };

  explicit Stream(tcp::FramedStream s);
  explicit Stream(websocket::WsStream s);
  explicit Stream(std::unique_ptr<WebRtcCarrier> s);

  // The message encoded, then sealed (TCP, WebSocket, once keys are in) and sent
  // as one frame. An encoding error sends nothing.
  boost::asio::awaitable<Status> send(const protos::RendezvousMessage& message);
  // The carrier's next frame, end of stream (nullopt) or error, unchanged.
  boost::asio::awaitable<Result<std::optional<Bytes>>> next();
  // As next, but the end-of-stream result when the time-out passes first.
  boost::asio::awaitable<Result<std::optional<Bytes>>> next_timeout(uint64_t ms);

  // Installs the keys of the agreed key-exchange version (the transcript's):
  // 0 the shared secret itself (WebRTC: the key-exchange flag), 1 the derived
  // per-direction keys (TCP and WebSocket only). A failure keeps the keys in
  // place. The shared secret is wiped in every case.
  Status set_key(tcp::Key& shared_secret, bool is_client, const tcp::KeyExchangeTranscript& transcript);

  Carrier carrier() const;
  tcp::FramedStream* tcp() { return std::get_if<tcp::FramedStream>(&s_); }
  websocket::WsStream* ws() { return std::get_if<websocket::WsStream>(&s_); }
  WebRtcCarrier* webrtc() {
    auto* p = std::get_if<std::unique_ptr<WebRtcCarrier>>(&s_);
    return p ? p->get() : nullptr;
  }

 private:
  std::variant<tcp::FramedStream, websocket::WsStream, std::unique_ptr<WebRtcCarrier>> s_;
};

}  // namespace pvk_common::stream
