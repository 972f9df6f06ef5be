// The data path of a WebRtcStream: fragments, the send gate, the receive
// buffers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>

#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/proxy_connect.h"
#include "libs/pvk_common/webrtc/webrtc_stream.h"
#include "libs/pvk_common/log/detached.h"

namespace pvk_common::webrtc {

namespace asio = boost::asio;
using bytes_codec::Bytes;

namespace {

Error connect_timeout() { return Error::io(IoKind::TimedOut, "WebRTC connect timeout"); }
Error gate_timeout() { return Error::io(IoKind::TimedOut, "WebRTC send gate timeout"); }
Error send_timeout() { return Error::io(IoKind::TimedOut, "WebRTC send timeout"); }
Error gate_closed(const Error& e) {
  return Error::io(IoKind::BrokenPipe, fmt::format("WebRTC send gate closed: {}", e.message()));
}

// The open/closed verdict of a channel state; nothing while connecting.
std::optional<Status> verdict(const ChannelState& state) {
  switch (state.kind) {
    case ChannelState::Kind::Open: return ok();
    case ChannelState::Kind::Closed: return Status(Error(fmt::format("WebRTC connection closed: {}", state.reason)));
    case ChannelState::Kind::Connecting: break;
  }
  return std::nullopt;
}

// One message on its way out, shared between the sender and the task that
// writes it. Once the sender has given up (`abandoned`), the message may be
// gone: the task touches it only under `mu` and only while not abandoned, so it
// stops before the next fragment.
struct OutgoingMessage {
  std::mutex mu;
  std::span<const uint8_t> message;
  bool abandoned = false;
  bool wrote_some = false;
  std::optional<Status> result;
};

// The fragment loop of send_fragments, after the checks.
asio::awaitable<Status> write_fragments(std::shared_ptr<RawChannel> raw, std::shared_ptr<OutgoingMessage> out) {
  size_t offset = 0;
  bool written_before = false;
  while (true) {
    Bytes fragment;
    bool last = false;
    {
      std::lock_guard lock(out->mu);
      if (out->abandoned) co_return send_timeout();
      const size_t length = out->message.size();
      const size_t end = std::min(offset + kFragmentPiece, length);
      last = offset + kFragmentPiece >= length;
      fragment = Bytes::uninitialized(end - offset + 1);
      fragment.data()[0] = last ? FRAG_END : FRAG_MORE;
      if (end > offset) std::memcpy(fragment.data() + 1, out->message.data() + offset, end - offset);
      offset = end;
    }
    Status written = co_await raw->write(fragment.span());
    if (!written) {
      std::lock_guard lock(out->mu);
      if (written_before) out->wrote_some = true;
      co_return written;
    }
    written_before = true;
    if (last) co_return ok();
  }
}

// The checks and the fragment loop.
asio::awaitable<Status> send_message(const WebRtcStream& stream, std::shared_ptr<OutgoingMessage> out) {
  if (out->message.size() > kMaxMessageSize) co_return Error::io(IoKind::InvalidInput, "Overflow");
  Status opened = co_await stream.wait_open();
  if (!opened) co_return opened;
  auto raw = co_await stream.get_detached_channel();
  if (!raw) co_return std::move(raw).error();
  auto writing = write_fragments(std::move(*raw), out);
  co_return co_await std::move(writing);
}

// Runs send_message as a task of its own, noting its result and waking the
// sender through `done`.
asio::awaitable<void> send_message_task(WebRtcStream stream, std::shared_ptr<OutgoingMessage> out,
                                        WatchSender<bool> done) {
  auto sending = send_message(stream, out);
  Status result = co_await std::move(sending);
  {
    std::lock_guard lock(out->mu);
    out->result = std::move(result);
  }
  done.send(true);
}

// Waits until the task's flag is set, or its sender is gone.
asio::awaitable<bool> until_set(WatchReceiver<bool> rx) {
  while (!rx.borrow_and_update()) {
    Status changed = co_await rx.changed();
    if (!changed) co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<Status> WebRtcStream::wait_open() const {
  auto rx = state_rx;  // a copy of our own: it remembers what this call has seen
  while (true) {
    if (auto v = verdict(rx.borrow_and_update())) co_return std::move(*v);
    Status changed = co_await rx.changed();
    if (!changed) co_return changed;
  }
}

asio::awaitable<Result<std::shared_ptr<RawChannel>>> WebRtcStream::get_detached_channel() const {
  {
    auto stored = co_await detached_channel->lock();
    if (*stored) co_return *stored;
  }
  std::shared_ptr<DataChannel> channel;
  {
    auto current = co_await data_channel->lock();
    channel = *current;
  }
  auto detached = channel->detach();
  if (!detached) co_return std::move(detached).error();
  auto stored = co_await detached_channel->lock();
  if (*stored) co_return *stored;  // another caller was first: keep theirs
  *stored = *detached;
  co_return *detached;
}

asio::awaitable<Status> WebRtcStream::send_fragments(std::span<const uint8_t> message, bool& wrote_some) const {
  auto out = std::make_shared<OutgoingMessage>();
  out->message = message;
  auto sending = send_message(*this, out);
  Status result = co_await std::move(sending);
  if (out->wrote_some) wrote_some = true;
  co_return result;
}

asio::awaitable<Status> WebRtcStream::send(std::span<const uint8_t> message) const {
  if (timeout_ms == 0) {
    auto permit = co_await send_gate->acquire();
    if (!permit) co_return gate_closed(permit.error());
    bool wrote_some = false;
    Status result = co_await send_fragments(message, wrote_some);
    if (wrote_some) spawn_close_holding_gate(peer_connection, std::move(*permit));
    co_return result;
  }

  // Each phase has its own limit. When the timer wins a phase, what the
  // operation has reached by then still counts.
  auto opening = wait_open();
  auto opened = co_await proxy::within(timeout_ms, std::move(opening));
  if (!opened) {
    auto v = verdict(state_rx.borrow());
    if (!v) co_return connect_timeout();
    opened = std::move(*v);
  }
  if (!*opened) co_return std::move(*opened);

  auto acquiring = send_gate->acquire();
  auto acquired = co_await proxy::within(timeout_ms, std::move(acquiring));
  if (!acquired) {
    auto now = send_gate->try_acquire();
    if (!now) co_return gate_timeout();
    acquired = std::move(*now);
  }
  if (!*acquired) co_return gate_closed(acquired->error());
  SemaphorePermit permit = std::move(**acquired);

  // The fragments go out from a task of their own, so that a write that does
  // not give way on cancellation cannot hold this call past its limit.
  auto out = std::make_shared<OutgoingMessage>();
  out->message = message;
  auto done = make_watch<bool>(false);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, send_message_task(*this, out, std::move(done.first)), pvk_common::log::Detached{});
  auto waiting = until_set(std::move(done.second));
  std::optional<bool> finished;
  std::exception_ptr given_up;
  try {
    finished = co_await proxy::within(timeout_ms, std::move(waiting));
  } catch (...) {
    // The caller gave up (its task was cancelled): as after a time-out, and
    // then the cancellation goes on up.
    given_up = std::current_exception();
  }
  std::optional<Status> result;
  bool wrote_some = false;
  {
    std::lock_guard lock(out->mu);
    if (!finished && !out->result) out->abandoned = true;  // stops before the next fragment
    result = std::move(out->result);
    wrote_some = out->wrote_some;
  }
  if (!result || wrote_some) spawn_close_holding_gate(peer_connection, std::move(permit));
  if (given_up) std::rethrow_exception(given_up);
  if (!result) co_return send_timeout();
  co_return std::move(*result);
}

asio::awaitable<Result<std::optional<Bytes>>> WebRtcStream::next() const {
  auto fail_other = [this](const Error& e) {
    spawn_close(peer_connection);
    return Error::io(IoKind::Other, e.message());
  };
  Status opened = co_await wait_open();
  if (!opened) co_return fail_other(opened.error());
  auto raw = co_await get_detached_channel();
  if (!raw) co_return fail_other(raw.error());

  auto state = co_await receive_state->lock();
  auto& reassembly = state->reassembly;
  auto& buffer = state->read_buffer;
  // Every failure below, and the end of the channel, drops the message being
  // joined and ends the peer.
  auto drop = [&] {
    reassembly.clear();
    spawn_close(peer_connection);
  };
  auto fail = [&](Error e) {
    drop();
    return e;
  };
  while (true) {
    if (buffer.size() < kReadWindow) {
      buffer.clear();
      buffer.reserve(kReadBufferSize);
      std::memset(buffer.spare().data(), 0, kReadBufferSize);
      buffer.commit(kReadBufferSize);
    }
    auto read = co_await (*raw)->read(std::span<uint8_t>(buffer.data(), kReadWindow));
    if (!read && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      // The caller stopped waiting (a read with a time-out): the channel and
      // the message being joined stay as they are.
      co_return Error::io(IoKind::Interrupted, "WebRTC read cancelled");
    }
    if (!read) {
      co_return fail(Error::io(IoKind::Other, fmt::format("data channel read error: {}", read.error().message())));
    }
    const size_t n = *read;
    if (n == 0) {
      QX_DEBUG(kLogTarget, "WebRTC data channel ended (reset or empty message)");
      drop();
      co_return std::optional<Bytes>();
    }
    bytes_received->fetch_add(n);
    const uint8_t header = buffer.data()[0];
    if (header == FRAG_MORE && n == 1) {
      co_return fail(Error::io(IoKind::InvalidData, "WebRTC FRAG_MORE fragment carries no payload"));
    }
    if (header != FRAG_END && header != FRAG_MORE) {
      co_return fail(Error::io(IoKind::InvalidData,
                               fmt::format("WebRTC fragment header {} is neither FRAG_END nor FRAG_MORE", header)));
    }
    if (reassembly.size() + n - 1 > max_message_size->load()) {
      co_return fail(Error::io(IoKind::InvalidData, "WebRTC reassembled message exceeded maximum frame size"));
    }
    if (header == FRAG_MORE) {
      reassembly.append(std::span<const uint8_t>(buffer.data() + 1, n - 1));
      continue;
    }
    if (reassembly.empty()) {
      buffer.consume(1);
      co_return std::optional<Bytes>(buffer.split_to(n - 1));
    }
    reassembly.append(std::span<const uint8_t>(buffer.data() + 1, n - 1));
    co_return std::optional<Bytes>(reassembly.split_to(reassembly.size()));
  }
}

}  // namespace pvk_common::webrtc
