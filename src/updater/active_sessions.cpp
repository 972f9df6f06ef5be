/*
 * Asks the session servers of the graphical users, one after another over IPC, whether they have
 * no active connections, and stops at the first busy or failed one. The blocking entry point lists
 * the users, runs that coroutine to its end on a runtime of its own, and turns an error or an
 * exception into a logged false. With no users listed, nobody is asked and the result is true.
 */
#include "src/updater/active_sessions.h"

#include <exception>
#include <optional>
#include <vector>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/log.h"
#include "src/ipc/endpoint/user_channel.h"
#include "src/ipc/message/data.h"
#include "src/ipc/transport/runtime.h"
#include "src/platform/macos/gui_sessions.h"
#include "src/platform/macos/layout.h"

namespace libquendrix::updater {

namespace {
constexpr const char* kTarget = "libquendrix::updater";
// Applied separately to connecting and to waiting for the reply, so one user can take up both
// limits.
constexpr uint64_t kLimitMs = 1000;
using pvk_common::Error;
}  // namespace

boost::asio::awaitable<pvk_common::Result<bool>> query_active_connections(std::vector<uint32_t> uids) {
  const auto& l = platform::macos::layout();
  for (uint32_t uid : uids) {
    const std::string app = pvk_common::config::app_name();
    const std::string socket = l.run_dir + "/" + app + "-" + std::to_string(uid) + "/ipc";
    const std::optional<std::string> program = l.installed_bundle(app) + "/Contents/MacOS/" + app;
    auto conn = co_await ipc::connect_for_uid(uid, socket, kLimitMs, program);
    if (!conn) co_return Error(fmt::format("IPC connection failed for uid {}: {}", uid, conn.error().message()));
    ipc::Data request(ipc::Data::HasNoActiveConns{});
    auto sent = co_await conn->send(request);
    if (!sent) co_return Error(fmt::format("IPC send failed for uid {}: {}", uid, sent.error().message()));
    auto reply = co_await conn->next_timeout(kLimitMs);
    if (!reply) co_return Error(fmt::format("active-connection IPC failed for uid {}: {}", uid, reply.error().message()));
    if (!reply->has_value()) co_return Error(fmt::format("active-connection IPC closed for uid {}", uid));
    const auto* answer = std::get_if<ipc::Data::HasNoActiveConns>(&(*reply)->v);
    // The same message type is request and reply, so a reply with its value unset says nothing and
    // is refused like a foreign message.
    if (!answer || !answer->value)
      co_return Error(fmt::format("unexpected active-connection IPC response for uid {}", uid));
    if (!*answer->value) co_return false;  // the remaining users are not asked
  }
  co_return true;
}

bool has_no_active_sessions() {
  std::optional<pvk_common::Result<bool>> result;
  try {
    // Listing the users runs a program: here, before the runtime's thread is
    // taken, which must never block.
    std::vector<uint32_t> uids = platform::macos::gui_session_uids();
    ipc::Runtime rt;
    result.emplace(rt.block_on(query_active_connections(std::move(uids))));
  } catch (const std::exception& e) {
    result.emplace(Error(fmt::format("failed to create IPC runtime: {}", e.what())));
  }
  // Tests for an error, not for the answer: a clear "busy" passes here and is returned below
  // without a warning.
  if (!*result) {
    QX_WARN(kTarget, "[root-update] Unable to determine active connection state; deferring update: {}",
            result->error().message());
    return false;
  }
  return **result;
}

}  // namespace libquendrix::updater
