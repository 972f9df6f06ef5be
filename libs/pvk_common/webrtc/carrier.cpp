/*
 * Adapts a WebRtcStream to the carrier interface of the socket client. open_carrier awaits the
 * opening and wraps the stream, passing a failure on as it is; install registers it as the opener,
 * and the carrier then forwards frames both ways.
 */
#include "libs/pvk_common/webrtc/carrier.h"

namespace pvk_common::webrtc {

namespace asio = boost::asio;

WebRtcStreamCarrier::~WebRtcStreamCarrier() { spawn_close(stream_.peer_connection); }

asio::awaitable<Status> WebRtcStreamCarrier::send(std::span<const uint8_t> frame) {
  co_return co_await stream_.send(frame);
}

asio::awaitable<Result<std::optional<stream::Bytes>>> WebRtcStreamCarrier::next() { co_return co_await stream_.next(); }

void WebRtcStreamCarrier::set_key_exchanged() { stream_.shared_flag->store(true); }

asio::awaitable<Result<std::unique_ptr<stream::WebRtcCarrier>>> open_carrier(std::string endpoint,
                                                                            uint64_t timeout_ms, bool relay_only) {
  auto opening = WebRtcStream::open(std::move(endpoint), timeout_ms, relay_only);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  // The carrier takes over the stream by move, and the owning pointer is converted to the
  // interface type the caller expects.
  co_return std::unique_ptr<stream::WebRtcCarrier>(std::make_unique<WebRtcStreamCarrier>(std::move(*opened)));
}

void install() {
  stream::set_webrtc_opener([](std::string endpoint, uint64_t timeout_ms, bool relay_only) {
    return open_carrier(std::move(endpoint), timeout_ms, relay_only);
  });
}

}  // namespace pvk_common::webrtc
