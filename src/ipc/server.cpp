/*
 * Runs a local-socket server on the calling thread. The accept loop prepares the listening socket,
 * then starts one coroutine of the caller's task for each client it admits. With no client pending
 * it awaits readability, which leaves the thread to those coroutines. The loop has no normal end,
 * so serve() returns only a setup error.
 */
#include "src/ipc/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>

#include "libs/pvk_common/log/log.h"
#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_fs.h"
#include "src/ipc/os_error.h"
#include "src/ipc/runtime.h"

namespace libquendrix::ipc {

namespace asio = boost::asio;

awaitable<Error> accept_loop(std::string postfix, ConnectionTask task) {
  auto prepared = co_await prepare_socket(postfix);
  if (!prepared) co_return std::move(prepared).error();
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::acceptor acceptor(ex);
  // Ownership leaves `prepared` here; until assign succeeds, the descriptor has to be closed by
  // hand.
  const int lfd = prepared->release();
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), lfd, ec);
  if (ec) {
    ::close(lfd);
    co_return Error::from_errno(ec.value());
  }
  const bool prot = is_protected_postfix(postfix);
  for (;;) {
    // accept4 makes the socket close-on-exec and non-blocking in the same call.
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        auto [wait_ec] = co_await acceptor.async_wait(asio::socket_base::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
        (void)wait_ec;
        continue;
      }
      if (err == EINTR) continue;
      QX_ERROR("libquendrix::ipc", "Couldn't get client: {}", os_debug(err));
      // Let the other tasks run before trying again.
      co_await asio::post(ex, asio::use_awaitable);
      continue;
    }
    Connection conn(ex, fd);
    // Checked before a task exists, so a refused peer never reaches the handler.
    if (prot && !auth::authorize_peer(conn.native_handle(), postfix)) continue;  // dropped: closed
    // The connection moves into the task; the postfix is copied because later clients need it too.
    asio::co_spawn(ex, task(std::move(conn), postfix), asio::detached);
  }
}

Error serve(std::string postfix, ConnectionTask task) {
  Runtime rt;
  return rt.block_on(accept_loop(std::move(postfix), std::move(task)));
}

}  // namespace libquendrix::ipc
