#include "src/ipc/service/sync.h"

// g++ 12 reports a false -Wmismatched-new-delete on coroutine frames whose
// allocation and release it inlines (asio's frames have matching operators).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "libs/pvk_common/config/trusted_fields.h"
#include "src/ipc/service/options_reactions.h"
#include "src/ipc/service/reply.h"
#include "src/ipc/transport/runtime.h"
#include "src/trusted_devices/reconcile.h"

namespace libquendrix::ipc {

namespace {


using pvk_common::config::Config;
using pvk_common::config::Config2;

// Stores the pushed records (and the grant fields when the authentication
// settings agree) on the blocking pool; the reactions follow the reply, and run
// also when the request is abandoned before that.
awaitable<void> push(Connection& conn, Config& config, Config2& config2) {
  PendingReactions reactions(take_option_snapshot());
  auto work = [c = std::move(config), c2 = std::move(config2)]() mutable {
    return trusted_devices::apply_config_push(std::move(c), std::move(c2));
  };
  const Status st = co_await spawn_blocking(std::move(work));
  Data answer = st ? Data(Data::SyncConfig{}) : Data(Data::SecurityConfigError{st.error().message()});
  co_await detail::reply(conn, answer, QX_REPLY_SITE);
  reactions.run();
}

// The answer to a pull as text: the settings record read from its file, and the
// identity record as held in memory right after that read.
Result<detail::ReplyText> pull_answer() {
  auto config2 = pvk_common::config::load_config2_for_sync();
  if (!config2) {
    Data refused(Data::SecurityConfigError{config2.error().message()});
    auto text = frame_text(refused);
    if (!text) return std::move(text).error();
    return detail::ReplyText(std::move(*text));
  }
  Data answer(Data::SyncConfig{std::make_pair(Config::get(), std::move(config2).value())});
  auto text = frame_text(answer);
  wipe_secrets(answer);  // the copy of the password, key pair and stored secrets
  if (!text) return std::move(text).error();
  return detail::ReplyText(std::move(*text));
}

// The read, the copy and the writing of the answer are the pull's one task on
// the blocking pool; the IPC thread only sends the text.
awaitable<void> pull(Connection& conn) {
  auto text = co_await spawn_blocking(&pull_answer);
  co_await detail::reply(conn, text, QX_REPLY_SITE);
}

}  // namespace

awaitable<void> handle_sync_config(Connection& conn, Data::SyncConfig& request) {
  if (request.value)
    co_await push(conn, request.value->first, request.value->second);
  else
    co_await pull(conn);
}

}  // namespace libquendrix::ipc
