/*
 * Serves one connection until it ends: each frame is decoded to a message kind and handed to the
 * handler, and the next frame is read only once the handler has finished. On the filtered channel
 * an undecodable frame or a kind other than kSyncConfigIndex ends the connection; elsewhere an
 * undecodable frame is skipped.
 */
#include "src/ipc/connection_task.h"

#include "libs/pvk_common/log/log.h"
#include "libs/sys/peer_cred.h"

namespace libquendrix::ipc {

bool is_filtered_postfix(std::string_view postfix) { return postfix == "_service"; }

awaitable<void> run_connection(Connection conn, std::string postfix, MessageDecoder decode, FrameHandler handle) {
  const bool filtered = is_filtered_postfix(postfix);
  for (;;) {
    auto frame = co_await conn.next_frame();
    if (!frame) {
      QX_TRACE("libquendrix::ipc", "ipc '{}' connection closed: {}", postfix, frame.error());
      co_return;
    }
    const std::optional<size_t> kind = decode(*frame);
    if (!kind) {
      if (filtered) co_return;  // closed without a word
      continue;                 // dropped; the connection stays usable
    }
    if (filtered && *kind != kSyncConfigIndex) {
      // Looked up for the log line only; the frame is refused whatever this returns.
      auto uid = sys::peer_uid(conn.native_handle());
      QX_WARN("libquendrix::ipc",
              "Rejected non-sync data on protected _service IPC channel: postfix={}, data_kind=Discriminant({}), "
              "peer_uid={}",
              postfix, *kind, uid ? fmt::format("Some({})", *uid) : std::string("None"));
      co_return;
    }
    co_await handle(conn, std::move(frame).value());
  }
}

}  // namespace libquendrix::ipc
