#include "src/ipc/service/client_queries.h"

#include "src/ipc/message/data.h"
#include "src/ipc/transport/connection.h"

namespace libquendrix::ipc {

using pvk_common::config::Config;

namespace {
constexpr uint64_t kQueryMs = 1000;

// One question to the main channel of the effective user (the search for
// another user's session server stays off): the reply, or nullopt when no server
// answers in time. The question is taken by reference and named by the callers:
// g++ 12 mishandles temporaries inside a co_await expression.
awaitable<std::optional<Data>> ask_session_server(const Data& question) {
  const std::string path = Config::ipc_path("");
  auto conn = co_await connect(path, kQueryMs);
  if (!conn) co_return std::nullopt;
  if (auto sent = co_await conn->send(question); !sent) co_return std::nullopt;
  auto reply = co_await conn->next_timeout(kQueryMs);
  if (!reply || !*reply) co_return std::nullopt;
  co_return std::move(**reply);
}
}  // namespace

awaitable<std::pair<std::optional<pvk_common::config::Socks5Server>, std::string>> get_socks_ws_async() {
  const Data question(Data::SocksWs{});
  auto reply = co_await ask_session_server(question);
  if (reply) {
    if (auto* answer = std::get_if<Data::SocksWs>(&reply->v); answer && answer->value) {
      auto [socks, websocket] = *answer->value;
      (void)Config::set_socks(socks);
      (void)Config::set_option("allow-websocket", websocket);
      co_return std::pair{std::move(socks), std::move(websocket)};
    }
  }
  co_return std::pair{Config::get_socks(), Config::get_option("allow-websocket")};
}

awaitable<pvk_common::config::StringMap> get_options_async() {
  const Data question(Data::Options{});
  auto reply = co_await ask_session_server(question);
  if (reply) {
    if (auto* answer = std::get_if<Data::Options>(&reply->v); answer && answer->value) {
      pvk_common::config::StringMap received = *answer->value;
      (void)Config::set_options(received);
      co_return received;
    }
  }
  co_return Config::get_options();
}

}  // namespace libquendrix::ipc
