// The message side of a connection: one `Data` per frame, written by the
// message writer and read by the frame-to-message step.

#include <algorithm>

#include "src/ipc/transport/connection.h"
#include "src/ipc/message/data.h"

namespace libquendrix::ipc {

namespace {

// One received frame to its message. The frame's bytes are wiped once read
// (a configuration push carries secrets), whatever the outcome.
Result<std::optional<Data>> message_of(Result<Frame> frame) {
  if (!frame) return std::move(frame).error();
  // The frame is wiped when it is released.
  return data_from_frame(frame->view());
}

}  // namespace

awaitable<Status> Connection::send(const Data& message) {
  std::string text;
  // Reserved in full: growth would release blocks holding part of the text.
  text.reserve(std::max<size_t>(128, json_length_bound(message)));
  Status written = message.write_json(text);
  if (written) written = co_await send_frame(std::string_view(text));
  pvk_common::wipe(text);
  co_return written;
}

awaitable<Result<std::optional<Data>>> Connection::next() { co_return message_of(co_await next_frame()); }

awaitable<Result<std::optional<Data>>> Connection::next_timeout(uint64_t timeout_ms) {
  co_return message_of(co_await next_frame_timeout(timeout_ms));
}

}  // namespace libquendrix::ipc
