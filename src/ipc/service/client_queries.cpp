/*
 * Asks the session server for settings over the main channel and mirrors the answers into the
 * local configuration. Each query goes through ask_session_server, which connects, sends and
 * waits, and turns every failure into nullopt, upon which the query returns the local values.
 * connect_channel picks the socket path; for root with the thread's flag on, it first searches the
 * process table for the server's user. That search takes its facts from a replaceable source.
 */
#include "src/ipc/service/client_queries.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "libs/sys/console.h"
#include "src/ipc/message/data.h"
#include "src/ipc/transport/connection.h"

namespace libquendrix::ipc {

using pvk_common::Error;
using pvk_common::Result;
using pvk_common::config::Config;

thread_local bool prefer_user_main_ipc = false;

uid_t ServerSearchFacts::effective_uid() { return ::geteuid(); }
pid_t ServerSearchFacts::own_pid() { return ::getpid(); }
Result<std::string> ServerSearchFacts::current_executable() { return sys::current_executable(); }
Result<std::vector<sys::ProcessEntry>> ServerSearchFacts::process_table() { return sys::process_table(); }
Result<std::string> ServerSearchFacts::process_executable(pid_t pid) { return sys::process_executable(pid); }
Result<uid_t> ServerSearchFacts::process_uid(pid_t pid) { return sys::process_uid(pid); }
std::optional<uid_t> ServerSearchFacts::console_owner() { return sys::console_owner(); }

sys::Replaceable<ServerSearchFacts>& server_search_facts() {
  static sys::Replaceable<ServerSearchFacts> facts(std::make_shared<ServerSearchFacts>());
  return facts;
}

namespace {
// Applied to the connect and again to the wait for the reply, so the two together can take up to
// 2000 ms.
constexpr uint64_t kQueryMs = 1000;

// Gives nullopt for a path that cannot be resolved, so that the search can pass over that process
// instead of failing.
std::optional<std::filesystem::path> canonical(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return p;
}
}  // namespace

Result<uid_t> find_session_server_uid() {
  const auto facts = server_search_facts().get();
  auto own = facts->current_executable();
  if (!own) return own.error();
  std::error_code ec;
  const auto own_path = std::filesystem::canonical(*own, ec);
  if (ec) return Error::from_errno(ec.value(), *own);
  auto table = facts->process_table();
  if (!table) return table.error();
  const pid_t self = facts->own_pid();
  std::vector<uid_t> uids;
  for (const auto& p : *table) {
    // The argument test comes first, so executables are looked up only for likely servers.
    // "--server" must be exactly the second argument.
    if (p.pid == self || p.args.size() < 2 || p.args[1] != "--server") continue;
    auto exe = facts->process_executable(p.pid);
    if (!exe) continue;
    // Paths compare component by component.
    const auto path = canonical(*exe);
    if (!path || *path != own_path) continue;
    auto uid = facts->process_uid(p.pid);
    // Ends the search instead of skipping the process: with one server of 501 and one unreadable,
    // skipping would report 501 as the sole user although the other may belong to someone else.
    if (!uid) return Error("Failed to read --server process uid");
    uids.push_back(*uid);
  }
  const std::optional<uid_t> console = facts->console_owner();
  // unique drops only adjacent duplicates, hence the sort: {502, 501, 502} becomes {501, 502}.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  if (uids.empty()) {
    if (console) return *console;
    return Error("No --server process found for user main IPC");
  }
  // A single user wins even over a different console owner; the console decides only between
  // several, and only if it is one of them.
  if (uids.size() == 1) return uids.front();
  if (console && std::find(uids.begin(), uids.end(), *console) != uids.end()) return *console;
  return Error("Multiple --server processes found for user main IPC");
}

awaitable<Result<Connection>> connect_channel(std::string postfix, uint64_t timeout_ms) {
  std::string path;
  // The effective user is asked for only when the flag is on and the postfix empty.
  if (postfix.empty() && prefer_user_main_ipc && server_search_facts().get()->effective_uid() == 0) {
    auto uid = find_session_server_uid();
    // A failed search is returned as it is; root's own channel is not tried instead.
    if (!uid) co_return uid.error();
    path = (Config::ipc_dir(*uid, postfix) / ("ipc" + postfix)).string();
  } else {
    path = Config::ipc_path(postfix);
  }
  co_return co_await connect(std::move(path), timeout_ms);
}

namespace {
// One question to the main channel (connect_channel): the reply, or nullopt
// when no server answers in time. The question is taken by reference and named
// by the callers: g++ 12 mishandles temporaries inside a co_await expression.
awaitable<std::optional<Data>> ask_session_server(Data& question) {
  auto conn = co_await connect_channel("", kQueryMs);
  if (!conn) co_return std::nullopt;
  if (auto sent = co_await conn->send(question); !sent) co_return std::nullopt;
  auto reply = co_await conn->next_timeout(kQueryMs);
  // Both layers are checked: the wait may have failed, or have ended without a message.
  if (!reply || !*reply) co_return std::nullopt;
  co_return std::move(**reply);
}
}  // namespace

awaitable<std::pair<std::optional<pvk_common::config::Socks5Server>, std::string>> get_socks_ws_async() {
  Data question(Data::SocksWs{});
  auto reply = co_await ask_session_server(question);
  if (reply) {
    // A reply of another variant, or one without content, counts as no answer.
    if (auto* answer = std::get_if<Data::SocksWs>(&reply->v); answer && answer->value) {
      auto [socks, websocket] = *answer->value;
      (void)Config::set_socks(socks);
      (void)Config::set_option("allow-websocket", websocket);
      // Moved only now, after both values have been stored.
      co_return std::pair{std::move(socks), std::move(websocket)};
    }
  }
  co_return std::pair{Config::get_socks(), Config::get_option("allow-websocket")};
}

awaitable<pvk_common::config::StringMap> get_options_async() {
  Data question(Data::Options{});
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
