/*
 * Sends one request and judges one reply: a failed send, a wait that brings no message and a
 * SyncConfig without a value give false, and a received reply is wiped before returning.
 */
#include "src/ipc/endpoint/sync_probe.h"

#include "src/ipc/message/data.h"

namespace libquendrix::ipc {

awaitable<bool> service_answers_sync(Connection& conn, uint64_t timeout_ms) {
  if (!(co_await conn.send(Data(Data::SyncConfig{})))) co_return false;
  auto answer = co_await conn.next_timeout(timeout_ms);
  if (!answer || !*answer) co_return false;
  Data& d = **answer;
  bool live = false;
  if (auto* sync = std::get_if<Data::SyncConfig>(&d.v)) {
    live = sync->value.has_value();
  } else {
    live = std::holds_alternative<Data::SecurityConfigError>(d.v);
  }
  wipe_secrets(d);  // a pushed configuration is not kept
  co_return live;
}

}  // namespace libquendrix::ipc
