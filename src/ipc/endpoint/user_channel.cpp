#include "src/ipc/endpoint/user_channel.h"

#include "src/ipc/endpoint/ipc_auth.h"

namespace libquendrix::ipc {

namespace {

// The peer runs as `uid` and is the expected program. (Who else holds the
// server's end cannot be asked here: the server may not have accepted yet.)
bool peer_is(uint32_t uid, int fd, const std::string& expected) {
  auto facts = auth::peer_facts().get();
  const sys::PeerCred cred = facts->peer(fd);
  if (!cred.uid || *cred.uid != uid) return false;
  if (!cred.pid || *cred.pid <= 0) return false;
  return auth::runs_file(*cred.pid, expected);
}

}  // namespace

boost::asio::awaitable<pvk_common::Result<Connection>> connect_for_uid(
    uint32_t uid, const std::string& socket_path, uint64_t timeout_ms,
    const std::optional<std::string>& expected_executable) {
  auto conn = co_await connect(socket_path, timeout_ms);
  if (!conn) co_return std::move(conn).error();
  if (expected_executable && !peer_is(uid, conn->native_handle(), *expected_executable))
    co_return pvk_common::Error("Rejected user IPC peer for uid " + std::to_string(uid));
  co_return std::move(*conn);
}

}  // namespace libquendrix::ipc
