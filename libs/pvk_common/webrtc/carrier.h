// The WebRTC stream as the socket client's carrier, and the opener that makes
// "webrtc://" targets reach the WebRTC set-up.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "libs/pvk_common/stream.h"
#include "libs/pvk_common/webrtc/webrtc_stream.h"

namespace pvk_common::webrtc {

// A Stream's WebRTC carrier: sends and reads through the stream. Releasing it
// closes the peer connection in the background before the record's parts go.
class WebRtcStreamCarrier final : public stream::WebRtcCarrier {
 public:
  explicit WebRtcStreamCarrier(WebRtcStream stream) : stream_(std::move(stream)) {}
  ~WebRtcStreamCarrier() override;

  boost::asio::awaitable<Status> send(std::span<const uint8_t> frame) override;
  boost::asio::awaitable<Result<std::optional<stream::Bytes>>> next() override;
  void set_key_exchanged() override;

  const WebRtcStream& stream() const { return stream_; }

 private:
  WebRtcStream stream_;
};

// Opens a WebRTC stream (WebRtcStream::open) as a carrier.
boost::asio::awaitable<Result<std::unique_ptr<stream::WebRtcCarrier>>> open_carrier(std::string endpoint,
                                                                                   uint64_t timeout_ms,
                                                                                   bool relay_only);

// Makes the socket client open "webrtc://" targets with open_carrier.
void install();

}  // namespace pvk_common::webrtc
