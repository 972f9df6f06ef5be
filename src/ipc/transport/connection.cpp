#include "src/ipc/transport/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "libs/sys/local_socket.h"

namespace libquendrix::ipc {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using pvk_common::IoKind;
using pvk_common::bytes_codec::FrameReader;
using pvk_common::bytes_codec::FrameWriter;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error reset_by_peer() { return Error::io(IoKind::ConnectionReset, "reset by the peer"); }

Error from_ec(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  return Error::io(IoKind::Other, ec.message());
}

// Waits until `sock` is ready for `what` or the deadline passes, whichever is
// first. The caller polls the operation again in both cases before it looks at
// the deadline, so a completion at the deadline's wake-up still counts.
awaitable<Status> wait_ready(asio::local::stream_protocol::socket& sock, asio::steady_timer& timer,
                             asio::socket_base::wait_type what, std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    auto [ec] = co_await sock.async_wait(what, kTuple);
    if (ec) co_return from_ec(ec);
    co_return pvk_common::ok();
  }
  timer.expires_at(*deadline);
  auto r = co_await (sock.async_wait(what, kTuple) || timer.async_wait(kTuple));
  if (r.index() == 0) {
    auto [ec] = std::get<0>(r);
    if (ec) co_return from_ec(ec);
  }
  co_return pvk_common::ok();
}

}  // namespace

Status check_socket_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return Error::io(IoKind::InvalidInput, "paths must not contain interior null bytes");
  if (path.size() > kMaxSocketPathLength)
    return Error::io(IoKind::InvalidInput, "path must be shorter than SUN_LEN");
  return pvk_common::ok();
}

// The writers of the bytes a connection has read: of the bytes still buffered,
// in order, and of the frame being decoded. A frame may be made of the bytes of
// several writers, each of whom is checked.
struct SenderLog {
  Connection::SenderCheck check;
  Connection::SenderTurnCheck turn_check;
  std::deque<std::pair<size_t, sys::PeerCred>> buffered;  // byte counts by writer
  std::vector<sys::PeerCred> frame;

  void on_read(size_t n, const sys::PeerCred& who) {
    if (!buffered.empty() && buffered.back().second == who) {
      buffered.back().first += n;
    } else {
      buffered.emplace_back(n, who);
    }
  }
  // The decoder took `n` buffered bytes into the current frame.
  void on_consumed(size_t n) {
    while (n > 0 && !buffered.empty()) {
      auto& [count, who] = buffered.front();
      if (std::find(frame.begin(), frame.end(), who) == frame.end()) frame.push_back(who);
      const size_t k = std::min(n, count);
      count -= k;
      n -= k;
      if (count == 0) buffered.pop_front();
    }
  }
  // Every writer of the completed frame passes the check made at once.
  bool frame_heard() const {
    return std::all_of(frame.begin(), frame.end(), [&](const sys::PeerCred& who) { return who.pid && check(who); });
  }
};

struct Connection::Impl {
  Impl(asio::any_io_executor ex, int fd) : sock(ex), timer(ex) {
    boost::system::error_code ec;
    sock.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
      // Only a descriptor that is not a socket or already registered fails here:
      // a violated invariant of the callers.
      ::close(fd);
      std::abort();
    }
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  asio::local::stream_protocol::socket sock;
  asio::steady_timer timer;
  // Messages on these channels carry passwords, keys and PINs: the buffers and
  // frames are wiped as they are consumed and released.
  FrameReader reader{{}, /*wiping=*/true};
  FrameWriter writer{{}, /*wiping=*/true};
  std::optional<SenderLog> senders;

  std::optional<Status> write_out();
};

Connection::Connection(asio::any_io_executor executor, int fd)
    : impl_(std::make_unique<Impl>(std::move(executor), fd)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

int Connection::native_handle() const { return impl_->sock.native_handle(); }

void Connection::check_senders(SenderCheck check) { impl_->senders.emplace().check = std::move(check); }
void Connection::check_senders(SenderTurnCheck check) { impl_->senders.emplace().turn_check = std::move(check); }

awaitable<Status> Connection::send_frame(std::string_view payload) {
  return send_frame(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

// Writes the output buffer out until it is empty or the socket is full: ok
// when it is empty, nullopt when the socket must be waited for, else the error.
std::optional<Status> Connection::Impl::write_out() {
  const int fd = sock.native_handle();
  while (!writer.pending().empty()) {
    auto out = writer.pending();
    ssize_t n = ::send(fd, out.data(), out.size(), sys::local_send_flags());
    if (n > 0) {
      writer.on_written(size_t(n));
      continue;
    }
    if (n == 0) return Status(FrameWriter::write_zero_error());
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Status(Error::from_errno(err));
    return std::nullopt;
  }
  return pvk_common::ok();
}

awaitable<Status> Connection::send_frame(std::span<const uint8_t> payload) {
  Impl& s = *impl_;
  // The frame is queued and written out, waiting while the socket is full; a
  // buffer still full from a failed write goes out first. (One loop rather than
  // a coroutine of its own for the writing: a frame the socket takes at once
  // costs no further coroutine frame.)
  bool queued = false;
  for (;;) {
    if (!queued && !s.writer.must_drain_first()) {
      Status st = s.writer.queue(payload);
      if (!st) co_return st;
      queued = true;
    }
    std::optional<Status> out = s.write_out();
    if (!out) {
      Status st = co_await wait_ready(s.sock, s.timer, asio::socket_base::wait_write, std::nullopt);
      if (!st) co_return st;
      continue;
    }
    if (!*out || queued) co_return std::move(*out);
  }
}

awaitable<Result<Frame>> Connection::next_frame() { return read_frame(std::nullopt); }

awaitable<Result<Frame>> Connection::next_frame_timeout(uint64_t timeout_ms) {
  return read_frame(deadline_after(Clock::now(), timeout_ms));
}

awaitable<Result<Frame>> Connection::read_frame(std::optional<Clock::time_point> deadline) {
  Impl& s = *impl_;
  const int fd = s.sock.native_handle();
  for (;;) {
    const size_t buffered = s.reader.buffer().size();
    auto step = s.reader.poll();
    if (s.senders) s.senders->on_consumed(buffered - s.reader.buffer().size());
    switch (step.kind) {
      case FrameReader::Step::Frame:
        if (s.senders) {
          SenderLog& log = *s.senders;
          const bool heard = log.turn_check ? co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
                                                  [&log](auto done) { log.turn_check(log.frame, std::move(done)); },
                                                  asio::use_awaitable)
                                            : log.frame_heard();
          log.frame.clear();  // for the next frame, keeping its storage
          if (!heard) {
            s.reader.on_read_error();  // nothing more is read from this connection
            co_return Error::io(IoKind::PermissionDenied, "request from a refused sender");
          }
        }
        co_return std::move(step.frame);
      case FrameReader::Step::End: co_return reset_by_peer();
      case FrameReader::Step::Failed: co_return std::move(*step.error);
      case FrameReader::Step::NeedRead: break;
    }
    auto buf = s.reader.read_buffer();
    sys::PeerCred writer;
    ssize_t n = s.senders ? sys::recv_with_sender(fd, buf.data(), buf.size(), writer)
                          : ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) {
      if (s.senders && n > 0) s.senders->on_read(size_t(n), writer);
      s.reader.on_read(size_t(n));
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      s.reader.on_read_error();
      co_return Error::from_errno(err);
    }
    // Nothing more to read now: the operation is pending; only now does the deadline count.
    if (deadline && Clock::now() >= *deadline) co_return deadline_elapsed();
    auto st = co_await wait_ready(s.sock, s.timer, asio::socket_base::wait_read, deadline);
    if (!st) co_return std::move(st).error();
  }
}

awaitable<Result<Connection>> connect(std::string path, uint64_t timeout_ms) {
  const auto deadline = deadline_after(Clock::now(), timeout_ms);
  if (auto st = check_socket_path(path); !st) co_return std::move(st).error();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const socklen_t addr_len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);

  int fd = sys::open_local_stream_socket();
  if (fd < 0) co_return Error::from_errno(errno);
  auto ex = co_await asio::this_coro::executor;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) == 0) co_return Connection(ex, fd);
  int err = errno;
  if (err != EINPROGRESS) {
    ::close(fd);
    co_return Error::from_errno(err);
  }
  // Still connecting: the connection owns the descriptor from here, so an
  // abandoned attempt closes it.
  Connection conn(ex, fd);
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) > 0) {
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) co_return Error::from_errno(errno);
      if (so_error != 0) co_return Error::from_errno(so_error);
      co_return std::move(conn);
    }
    if (Clock::now() >= deadline) co_return deadline_elapsed();
    auto st = co_await wait_ready(conn.impl_->sock, conn.impl_->timer, asio::socket_base::wait_write, deadline);
    if (!st) co_return std::move(st).error();
  }
}

}  // namespace libquendrix::ipc
