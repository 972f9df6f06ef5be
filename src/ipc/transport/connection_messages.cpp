// The message side of a connection: one `Data` per frame, written by the
// message writer and read by the frame-to-message step.

#include "src/ipc/transport/connection.h"
#include "src/ipc/message/data.h"

namespace libquendrix::ipc {

// The frame is wiped when it is released, whatever the outcome (a
// configuration push carries secrets).
Result<std::optional<Data>> message_of(Result<Frame> frame) {
  if (!frame) return std::move(frame).error();
  return data_from_frame(frame->view());
}

awaitable<Status> Connection::send(Data& message) {
  auto text = frame_text(message);
  if (!text) co_return std::move(text).error();
  Status written = co_await send_frame(std::string_view(*text));
  pvk_common::wipe(*text);
  co_return written;
}

awaitable<Status> Connection::send(Data&& message) { co_return co_await send(message); }

awaitable<Result<std::optional<Data>>> Connection::next() { co_return message_of(co_await next_frame()); }

awaitable<Result<std::optional<Data>>> Connection::next_timeout(uint64_t timeout_ms) {
  co_return message_of(co_await next_frame_timeout(timeout_ms));
}

}  // namespace libquendrix::ipc
