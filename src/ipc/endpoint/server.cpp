#include "src/ipc/endpoint/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>

#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/log/throttle.h"
#include "libs/sys/local_socket.h"
#include "libs/sys/peer_cred.h"
#include "src/ipc/endpoint/ipc_auth.h"
#include "src/ipc/endpoint/ipc_fs.h"
#include "src/ipc/transport/os_error.h"
#include "src/ipc/transport/runtime.h"

namespace libquendrix::ipc {

namespace asio = boost::asio;

// How long the loop waits before accepting again when the process or the system
// is out of descriptors.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// Connections accepted (and checked) in one turn of the runtime: each costs a
// few system calls, so a turn stays well under a millisecond.
constexpr int kAcceptsPerTurn = 16;

awaitable<Error> accept_loop(std::string postfix, ConnectionTask task) {
  auto prepared = co_await prepare_socket(postfix);
  if (!prepared) co_return std::move(prepared).error();
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::acceptor acceptor(ex);
  const int lfd = prepared->release();
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), lfd, ec);
  if (ec) {
    ::close(lfd);
    co_return Error::from_errno(ec.value());
  }
  const bool prot = is_protected_postfix(postfix);
  // On a protected channel every request is checked against the process that
  // wrote it, not only the connection against the process that opened it.
  if (prot && sys::enable_sender_credentials(lfd) != 0) co_return Error::from_errno(errno);
  asio::steady_timer pause(ex);
  // A failed accept is logged throttled, so that a failure that repeats never
  // fills the log until rotation deletes its history. Out of descriptors or
  // memory, the loop waits before trying again (the pending connection stays
  // queued) instead of spinning until one is released.
  auto failed = [&](int err) -> awaitable<void> {
    QX_ERROR_THROTTLED(5, "libquendrix::ipc", "Couldn't get client: {}", os_debug(err));
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      pause.expires_after(kAcceptBackoff);
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    } else {
      co_await asio::post(ex, asio::use_awaitable);
    }
  };
  int in_turn = 0;
  for (;;) {
    int fd = sys::accept_local_connection(lfd);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        in_turn = 0;
        auto [wait_ec] = co_await acceptor.async_wait(asio::socket_base::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
        (void)wait_ec;
        continue;
      }
      if (err != EINTR) co_await failed(err);
      continue;
    }
    // The peer is decided on the bare descriptor: a rejected connection costs no
    // buffers and never reaches the connection tasks.
    const auto verdict = prot ? auth::authorize_peer(fd, postfix) : auth::Verdict::Accept;
    if (verdict == auth::Verdict::Accept) {
      Connection conn(ex, fd);
      if (prot) {
        conn.check_senders([postfix](const sys::PeerCred& sender) {
          return auth::authorize_sender(sender, postfix) == auth::Verdict::Accept;
        });
      }
      asio::co_spawn(ex, task(std::move(conn), postfix), Detached{});
    } else {
      ::close(fd);
      // The check could not run for want of descriptors: as good as no accept.
      if (verdict == auth::Verdict::Unavailable) co_await failed(EMFILE);
    }
    // A few accepts per turn: the admitted connections' ready work runs between
    // two turns however fast peers connect, and a flood of refused peers is
    // drained faster than it fills the listen queue.
    if (++in_turn == kAcceptsPerTurn) {
      in_turn = 0;
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
}

Error serve(std::string postfix, ConnectionTask task) {
  Runtime rt;
  return rt.block_on(accept_loop(std::move(postfix), std::move(task)));
}

}  // namespace libquendrix::ipc
