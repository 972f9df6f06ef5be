// One local-socket connection carrying one message per length-prefixed frame,
// on both ends of every IPC channel: the server wraps each accepted socket in
// it, clients open one with ipc::connect.
//
// All operations are coroutines on the caller's single-threaded runtime; a
// connection belongs to one task and runs one operation at a time.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/bytes_codec.h"
#include "libs/pvk_common/deadline.h"
#include "libs/sys/peer_cred.h"

namespace libquendrix::ipc {

using pvk_common::Error;
using pvk_common::Result;
using pvk_common::Status;
using Frame = pvk_common::bytes_codec::Bytes;
struct Data;  // data.h: callers of the message operations include it
template <class T>
using awaitable = boost::asio::awaitable<T>;

// Longest socket path a local address takes: 104 bytes with the terminator,
// kept at the smaller of the two platforms' limits.
inline constexpr size_t kMaxSocketPathLength = 103;

using pvk_common::deadline_after;
using pvk_common::deadline_elapsed;
// The path as a local socket address; refuses a NUL byte or more than 103 bytes.
Status check_socket_path(std::string_view path);

class Connection {
 public:
  // Takes over a connected local stream socket (made non-blocking and
  // close-on-exec by the caller) and registers it with `executor`.
  Connection(boost::asio::any_io_executor executor, int fd);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Writes `payload` as one frame and returns once all of it is with the socket.
  awaitable<Status> send_frame(std::span<const uint8_t> payload);
  awaitable<Status> send_frame(std::string_view payload);

  // The next frame: "reset by the peer" at end of stream, "bytes remaining on
  // stream" when the stream ends inside a frame, or the read or codec error.
  awaitable<Result<Frame>> next_frame();
  // Same, bounded by the time-out; on expiry "deadline has elapsed", with the
  // bytes read so far kept for the next read.
  awaitable<Result<Frame>> next_frame_timeout(uint64_t timeout_ms);

  // Writes the message as one frame. A message the writer refuses fails with the
  // writer's error before anything is written. The text is sized without a copy
  // of the message (see frame_text): its secret fields are masked in place for
  // that moment and restored before the first suspension, so the message is
  // held exclusively and comes back unchanged.
  awaitable<Status> send(Data& message);
  awaitable<Status> send(Data&& message);
  // The next message; nullopt when one frame was consumed and dropped (not UTF-8
  // text, or not a valid message), the connection staying usable. Errors as
  // next_frame: "reset by the peer" at end of stream and on every later call.
  awaitable<Result<std::optional<Data>>> next();
  // Same, bounded by the time-out ("deadline has elapsed"; a partial frame is kept).
  awaitable<Result<std::optional<Data>>> next_timeout(uint64_t timeout_ms);

  // The socket's descriptor, owned by the connection (valid while it lives).
  int native_handle() const;

  // Decides whether a process that wrote bytes of a frame may be heard.
  using SenderCheck = std::function<bool(const sys::PeerCred& sender)>;
  // From now on every frame read is first shown, writer by writer, to `check`:
  // a frame with a writer it refuses (or with bytes whose writer is unknown) is
  // not returned; the read fails with "request from a refused sender" and the
  // connection reads nothing more. The socket must deliver its writers'
  // credentials (sys::enable_sender_credentials on the listener).
  void check_senders(SenderCheck check);

  // The same, with the decision on a frame's writers made later in the turn of
  // the loop, so that the frames that many connections read in one turn share
  // the system calls of their checks: `writers` (in the order their bytes came,
  // all read by now) are handed over, and `done` is called once, on the
  // connection's executor, with whether all of them may be heard.
  using SendersHeard = boost::asio::any_completion_handler<void(bool)>;
  using SenderTurnCheck = std::function<void(std::span<const sys::PeerCred> writers, SendersHeard done)>;
  void check_senders(SenderTurnCheck check);

 private:
  struct Impl;
  friend awaitable<Result<Connection>> connect(std::string path, uint64_t timeout_ms);
  awaitable<Result<Frame>> read_frame(std::optional<std::chrono::steady_clock::time_point> deadline);
  std::unique_ptr<Impl> impl_;
};

// The message of a frame read by next_frame, as next() gives it. A task that
// reads in a loop awaits next_frame() and calls this: one coroutine frame
// fewer per message.
Result<std::optional<Data>> message_of(Result<Frame> frame);

// Connects to the local socket at `path` within `timeout_ms`.
awaitable<Result<Connection>> connect(std::string path, uint64_t timeout_ms);

}  // namespace libquendrix::ipc
