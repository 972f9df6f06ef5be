// The message side of a connection: one `Data` per frame, written by the
// message writer and read by the frame-to-message step.
#include <sodium.h>

#include "src/ipc/transport/connection.h"
#include "src/ipc/message/data.h"

namespace libquendrix::ipc {

namespace {

// One received frame to its message. The frame's bytes are wiped once read
// (a configuration push carries secrets), whatever the outcome.
Result<std::optional<Data>> message_of(Result<Frame> frame) {
  if (!frame) return std::move(frame).error();
  std::optional<Data> message = data_from_frame(frame->view());
  sodium_memzero(frame->data(), frame->size());
  return message;
}

}  // namespace

awaitable<Status> Connection::send(const Data& message) {
  std::string text;
  text.reserve(128);
  Status written = message.write_json(text);
  if (written) written = co_await send_frame(std::string_view(text));
  sodium_memzero(text.data(), text.capacity());
  co_return written;
}

awaitable<Result<std::optional<Data>>> Connection::next() { co_return message_of(co_await next_frame()); }

awaitable<Result<std::optional<Data>>> Connection::next_timeout(uint64_t timeout_ms) {
  co_return message_of(co_await next_frame_timeout(timeout_ms));
}

}  // namespace libquendrix::ipc
