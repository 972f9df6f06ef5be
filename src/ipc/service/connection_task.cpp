#include "src/ipc/service/connection_task.h"

#include "libs/pvk_common/log/log.h"
#include "libs/sys/peer_cred.h"

namespace libquendrix::ipc {

namespace {

enum class Verdict { Handle, Skip, End };

// What the task does after one read: `error` when the read failed, else the
// variant index of the message read (nullopt for a dropped frame).
Verdict judge(Connection& conn, const std::string& postfix, const Error* error, std::optional<size_t> kind) {
  if (error) {
    QX_TRACE("libquendrix::ipc", "ipc '{}' connection closed: {}", postfix, *error);
    return Verdict::End;
  }
  const bool filtered = is_filtered_postfix(postfix);
  if (!kind) return filtered ? Verdict::End : Verdict::Skip;  // closed without a word, or dropped
  if (filtered && *kind != kSyncConfigIndex) {
    auto uid = sys::peer_uid(conn.native_handle());
    QX_WARN("libquendrix::ipc",
            "Rejected non-sync data on protected _service IPC channel: postfix={}, data_kind=Discriminant({}), "
            "peer_uid={}",
            postfix, *kind, uid ? fmt::format("Some({})", *uid) : std::string("None"));
    return Verdict::End;
  }
  return Verdict::Handle;
}

}  // namespace

bool is_filtered_postfix(std::string_view postfix) { return postfix == "_service"; }

awaitable<void> run_connection(Connection conn, std::string postfix, MessageHandler handle) {
  for (;;) {
    auto message = message_of(co_await conn.next_frame());
    std::optional<size_t> kind;
    if (message && *message) kind = (*message)->index();
    switch (judge(conn, postfix, message ? nullptr : &message.error(), kind)) {
      case Verdict::End:
        if (kind) wipe_secrets(**message);
        co_return;
      case Verdict::Skip: continue;
      case Verdict::Handle: co_await handle(conn, std::move(**message)); break;
    }
  }
}

}  // namespace libquendrix::ipc
