#include "src/ipc/endpoint/user_channel.h"

#include <filesystem>

#include "src/ipc/endpoint/ipc_auth.h"

namespace libquendrix::ipc {

namespace {

bool runs(pid_t pid, const std::string& program) {
  auto exe = auth::peer_executable_path(pid);
  return exe && auth::is_same_file(*exe, program);
}

// The peer runs as `uid` and is the expected program. (Who else holds the
// server's end cannot be asked here: the server may not have accepted yet.)
bool peer_is(uint32_t uid, int fd, const std::string& expected) {
  auto facts = auth::peer_facts().get();
  const sys::PeerCred cred = facts->peer(fd);
  if (!cred.uid || *cred.uid != uid) return false;
  if (!cred.pid || *cred.pid <= 0) return false;
  std::error_code ec;
  const std::string program = std::filesystem::canonical(expected, ec).native();
  return !ec && runs(*cred.pid, program);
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
