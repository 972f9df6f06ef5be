#include "src/ipc/service/handler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

// g++ 12 reports a false -Wmismatched-new-delete on coroutine frames whose
// allocation and release it inlines (asio's frames have matching operators).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <memory>
#include <type_traits>

#include "libs/pvk_common/base/secret.h"
#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/temporary_password.h"
#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/config/permanent_password.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/config/local_config.h"
#include "libs/vcodec/hwcodec.h"
#include "libs/vcodec/hwcodec_check.h"
#include "src/common/app_control.h"
#include "src/common/app_name.h"
#include "src/common/latency.h"
#include "src/common/nat_type.h"
#include "src/common/session_role.h"
#include "src/ipc/endpoint/ipc_fs.h"
#include "src/ipc/service/session_state.h"
#include "src/platform/macos/layout.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/server/input_service.h"
#include "src/pvks_http/sync/switch_grant.h"
#include "src/pvks_http/sync/sync_flag.h"
#include "src/trusted_devices/management.h"
#include "src/common/udp_usable.h"
#include "src/common/username.h"
#include "src/ipc/service/connection_task.h"
#include "src/ipc/service/options_reactions.h"
#include "src/ipc/service/reply.h"
#include "src/rendezvous_mediator/restart.h"
#include "src/server/audio_service.h"
#include "src/ipc/transport/runtime.h"
#include "src/ipc/service/sync.h"
#include "src/trusted_devices/reconcile.h"
#include "libs/pvk_common/log/detached.h"

namespace libquendrix::ipc {

namespace {

constexpr const char* kTarget = "libquendrix::ipc";

using pvk_common::config::Config;
namespace td = trusted_devices;

std::string path_text(const std::filesystem::path& p) {
  std::string s = p.string();
  return pvk_common::is_valid_utf8(s) ? s : std::string();
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out += items[i];
  }
  return out;
}

std::string system_info() {
  return "log_path: " + path_text(Config::log_path()) + ", config: " + path_text(Config::file_path("")) +
         ", username: " + common::username();
}

// --- Config by name ---

std::optional<std::string> read_config(const std::string& name) {
  if (name == "id") return Config::get_id();
  if (name == "salt") return Config::get_salt();
  if (name == "unlock-pin") return Config::get_unlock_pin();
  if (name == "temporary-password") return pvk_common::password_security::temporary_password();
  if (name == "permanent-password-set") return pvk_common::config::permanent_password::is_set() ? "Y" : "N";
  if (name == "permanent-password-is-preset") return pvk_common::config::permanent_password::is_preset() ? "Y" : "N";
  if (name == "permanent-password-storage-and-salt") {
    auto [storage, salt] = Config::get_password_storage_and_salt();
    return storage + "\n" + salt;
  }
  if (name == "fingerprint") {
    if (!Config::get_key_confirmed()) return std::nullopt;
    return key_fingerprint(Config::get_key_pair().second);
  }
  if (name == "rendezvous_server") return Config::get_rendezvous_server() + "," + join(Config::get_rendezvous_servers());
  if (name == "rendezvous_servers") return join(Config::get_rendezvous_servers());
  if (name == "hide_cm") {
    if (!pvks_http::sync::sync_flag() && !common::is_custom_client()) return std::nullopt;
    return pvk_common::password_security::hide_cm() ? "true" : "false";
  }
  if (name == "voice-call-input") return server::audio_service::get_voice_call_input_device();
  return std::nullopt;
}

awaitable<void> write_permanent_password(Connection& conn, const std::string& name, std::string& value) {
  auto answer = [&](bool yes) {
    return Data(Data::Config{std::make_pair(name, std::optional<std::string>(yes ? "Y" : "N"))});
  };
  if (pvk_common::config::change_permanent_password_disabled()) {
    QX_WARN(kTarget, "Changing permanent password is disabled");
    Data no = answer(false);
    co_await detail::reply(conn, no, QX_REPLY_SITE);
    co_return;
  }
  const bool would_change = td::permanent_password_would_change(value);
  auto work = [password = std::move(value), would_change]() mutable {
    auto r = td::set_permanent_password_task(password, would_change);
    pvk_common::wipe(password);
    return r;
  };
  auto result = co_await spawn_blocking(std::move(work));
  if (!result) {
    QX_ERROR(kTarget, "Password change rejected: {}", result.error());
    Data no = answer(false);
    co_await detail::reply(conn, no, QX_REPLY_SITE);
    co_return;
  }
  Data flag = answer(*result);
  co_await detail::reply(conn, flag, QX_REPLY_SITE);
  if (*result) QX_INFO(kTarget, "{} updated", name);
}

awaitable<void> write_config(Connection& conn, std::string& name, std::string& value) {
  if (name == "id") {
    if (value.empty()) {
      QX_WARN(kTarget, "Ignoring empty id write over IPC");
      co_return;
    }
    // Stored files are written on the blocking pool: a slow disk stalls no other connection.
    auto work = [id = std::move(value)]() mutable {
      Config::set_key_confirmed(false);
      Config::set_id(std::move(id));
      return pvk_common::ok();
    };
    (void)co_await spawn_blocking(std::move(work));
  } else if (name == "salt") {
    // Length first, then bytes: plain string equality.
    const bool differs = value != Config::get_password_storage_and_salt().second;
    auto work = [salt = std::move(value), differs]() mutable { return td::set_salt_task(std::move(salt), differs); };
    const Status st = co_await spawn_blocking(std::move(work));
    if (!st) {
      Data refused(Data::SecurityConfigError{st.error().message()});
      co_await detail::reply(conn, refused, QX_REPLY_SITE);
      co_return;
    }
  } else if (name == "unlock-pin") {
    auto work = [pin = std::move(value)]() mutable {
      return Config::set_unlock_pin(std::move(pin));  // a failed store is logged by the store
    };
    (void)co_await spawn_blocking(std::move(work));
  } else if (name == "voice-call-input") {
    server::audio_service::set_voice_call_input_device(std::move(value), true);
  } else if (name == "temporary-password") {
    pvk_common::password_security::update_temporary_password();  // the value sent is not used
  } else if (name == "permanent-password") {
    co_await write_permanent_password(conn, name, value);
    co_return;
  } else {
    co_return;  // not a writable name: dropped without a word
  }
  QX_INFO(kTarget, "{} updated", name);
}

// --- option and proxy writes ---

awaitable<void> write_options(Connection& conn, pvk_common::config::StringMap& map) {
  PendingReactions reactions(take_option_snapshot(), common::is_udp_direct_usable());
  // Applied before the map is stored, and kept even when the write then fails.
  if (auto it = map.find("privacy-mode-impl-key"); it != map.end()) privacy_mode::switch_impl(it->second);
  // Whether the trust settings change decides only whether the task checks first
  // that stored grants can be bound again; the task decides the rest afresh.
  const bool changed = td::policy::trust_settings_changed(Config::get_options(), td::config::effective_options(map));
  auto work = [options = std::move(map), changed]() mutable {
    return td::policy::apply_options_change(std::move(options), changed);
  };
  const Status st = co_await spawn_blocking(std::move(work));
  Data answer = st ? Data(Data::Options{}) : Data(Data::SecurityConfigError{st.error().message()});
  co_await detail::reply(conn, answer, QX_REPLY_SITE);
  reactions.run();
}

awaitable<void> write_socks(pvk_common::config::Socks5Server socks) {
  // Whenever the arm is left, also when its task is dropped: the NAT retest.
  struct Retest {
    bool before;
    ~Retest() { common::retest_nat_on_udp_change(before); }
  } retest{common::is_udp_direct_usable()};
  auto work = [socks = std::move(socks)]() mutable {
    if (socks.proxy.empty()) return Config::set_socks(std::nullopt);
    return Config::set_socks(std::move(socks));
  };
  (void)co_await spawn_blocking(std::move(work));
  rendezvous_mediator::request_restart();
  QX_INFO(kTarget, "socks updated");
}

// The state byte of a privacy-mode turn-off asked for by the peer.
constexpr uint8_t kOffByPeer = 1;

awaitable<void> pause_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The close request: held keys are released in every process (and have been
// posted when this returns); a session server also ends privacy mode. Any
// process but the main one then exits; the main one removes its socket,
// relaunches the application and ends. Nothing is replied.
awaitable<void> close_procedure() {
  server::input_service::fix_key_down_timeout_at_exit();
  if (common::is_server_process()) (void)privacy_mode::turn_off_privacy(0, kOffByPeer);
  if (!common::is_main_process()) {
    common::exit_process(255);
    co_return;
  }
  (void)fs::remove_socket_file(Config::ipc_path(""));
  co_await pause_for(std::chrono::milliseconds(1500));
  const std::string app = pvk_common::config::app_name();
  // The name reaches a path: only a valid one is relaunched.
  if (common::check_app_name(app)) {
    const auto& l = platform::macos::layout();
    (void)common::spawn_detached(l.tools.open, {"-n", l.installed_bundle(app)});
  }
  co_await pause_for(std::chrono::milliseconds(300));
  common::terminate_app();
  common::exit_process(255);
}

}  // namespace

std::atomic<int64_t>& last_click_time() {
  static std::atomic<int64_t> v{0};
  return v;
}

std::atomic<int64_t>& last_mouse_move_time() {
  static std::atomic<int64_t> v{0};
  return v;
}

std::string key_fingerprint(const std::vector<uint8_t>& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : key) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  std::string out;
  for (size_t i = 0; i < hex.size(); ++i) {
    if (i && i % 4 == 0) out.push_back(' ');
    out.push_back(hex[i]);
  }
  return out;
}

namespace detail {

namespace {
void log_unsent(const Error& error, CallSite site) {
  QX_DEBUG(kTarget, "{:#}, libquendrix::ipc:{}:{}:{}", error, site.file, site.line, site.column);
}
}  // namespace

awaitable<void> reply(Connection& conn, Data& message, CallSite site) {
  auto st = co_await conn.send(message);
  if (!st) log_unsent(st.error(), site);
}

awaitable<void> reply(Connection& conn, const pvk_common::Result<ReplyText>& text, CallSite site) {
  if (!text) {
    log_unsent(text.error(), site);
    co_return;
  }
  auto st = co_await conn.send_frame(**text);
  if (!st) log_unsent(st.error(), site);
}

}  // namespace detail

namespace {

// The request's action in the management module's terms.
td::management::Action management_action(const TrustedDeviceAction& a) {
  if (auto* r = std::get_if<TrustedDeviceAction::Remove>(&a.v)) return td::management::Remove{r->value};
  if (auto* r = std::get_if<TrustedDeviceAction::Renew>(&a.v)) return td::management::Renew{r->value};
  if (std::holds_alternative<TrustedDeviceAction::Clear>(a.v)) return td::management::Clear{};
  return td::management::List{};
}

}  // namespace

TrustedDeviceResult trusted_device_response(pvk_common::Result<td::management::Reply> outcome) {
  if (!outcome) return TrustedDeviceResult{TrustedDeviceResult::Err{outcome.error().message()}};
  if (auto* listed = std::get_if<td::management::Listed>(&*outcome))
    return TrustedDeviceResult{TrustedDeviceResult::Ok{TrustedDeviceReply{TrustedDeviceReply::Devices{listed->text}}}};
  return TrustedDeviceResult{TrustedDeviceResult::Ok{TrustedDeviceReply{TrustedDeviceReply::Done{}}}};
}

// The arm of an alternative is chosen by its type, never by a bare number.
template <class T>
constexpr size_t kIndex = Data::index_of<T>;

namespace {

// A configuration sync, the one request of the protected channel, in a
// coroutine of its own: the frame of the whole switch below is several times
// the size of the message, and would be allocated for each request.
awaitable<void> handle_sync_request(Connection& conn, Data request) {
  co_await handle_sync_config(conn, std::get<Data::SyncConfig>(request.v));
}

// Every other request.
awaitable<void> handle_other_request(Connection& conn, Data request) {
  using D = Data;
  // Simple arms leave their reply here; it is sent once, after the switch.
  std::optional<Data> answer;
  switch (request.index()) {
    case kIndex<D::SystemInfo>:
      answer = D(D::SystemInfo{system_info()});
      break;
    case kIndex<D::ClickTime>:
      answer = D(D::ClickTime{last_click_time().load()});
      break;
    case kIndex<D::MouseMoveTime>:
      answer = D(D::MouseMoveTime{last_mouse_move_time().load()});
      break;
    case kIndex<D::Close>:
      QX_INFO(kTarget, "Receive close message");
      co_await close_procedure();
      break;
    case kIndex<D::OnlineStatus>:
      answer = D(D::OnlineStatus{std::make_pair(Config::max_latency(), Config::get_key_confirmed())});
      break;
    case kIndex<D::Config>: {
      // (No structured bindings across co_await: g++ 12 mishandles them.)
      auto& content = std::get<D::Config>(request.v).value;
      if (!content.second) {
        // A read of the id may generate and store it first: on the blocking pool.
        auto work = [name = content.first] { return read_config(name); };
        auto found = co_await spawn_blocking(std::move(work));
        answer = D(D::Config{std::make_pair(content.first, std::move(found))});
      } else {
        co_await write_config(conn, content.first, *content.second);
      }
      break;
    }
    case kIndex<D::Options>: {
      auto& map = std::get<D::Options>(request.v).value;
      if (!map)
        answer = D(D::Options{Config::get_options()});
      else
        co_await write_options(conn, *map);
      break;
    }
    case kIndex<D::NatType>:
      answer = D(D::NatType{Config::get_nat_type()});
      break;
    case kIndex<D::ConfirmedKey>:
      if (!std::get<D::ConfirmedKey>(request.v).value) {
        // The key pair may be generated and stored on first use: on the blocking pool.
        auto work = [] {
          D::ConfirmedKey key;
          if (Config::get_key_confirmed()) {
            auto pair = Config::get_key_pair();
            key.value.emplace(*pair.first, std::move(pair.second));
          }
          return key;
        };
        answer = D(co_await spawn_blocking(std::move(work)));
      }
      break;
    case kIndex<D::Socks>: {
      auto& socks = std::get<D::Socks>(request.v).value;
      if (!socks)
        answer = D(D::Socks{Config::get_socks()});
      else
        co_await write_socks(std::move(*socks));
      break;
    }
    case kIndex<D::TestRendezvousServer>:
      common::start_latency_test();
      break;
    case kIndex<D::Deployed>:
      deployed_flag().exchange(false);
      rendezvous_mediator::request_restart();
      break;
    case kIndex<D::SwitchSidesRequest>: {
      const Uuid uuid = new_uuid_v4();
      record_switch_sides_request(std::get<D::SwitchSidesRequest>(request.v).value, uuid);
      // The registration runs as its own task; its outcome goes to its log.
      auto ex = co_await boost::asio::this_coro::executor;
      const std::string code = uuid_text(uuid);
      auto registration = pvks_http::sync::register_switch_grant(code);
      boost::asio::co_spawn(ex, std::move(registration), pvk_common::log::Detached{});
      answer = D(D::SwitchSidesRequest{uuid_text(uuid)});
      break;
    }
    case kIndex<D::SwitchSidesUuid>: {  // only without its fourth element
      auto& [text, key, action, result] = std::get<D::SwitchSidesUuid>(request.v).value;
      if (result) break;
      const bool consume = std::holds_alternative<SwitchSidesUuidAction::Consume>(action.v);
      const auto checked = check_switch_sides_uuid(parse_uuid(text), consume, key);
      answer = D(D::SwitchSidesUuid{std::make_tuple(text, key, action, std::optional<bool>(checked && *checked))});
      break;
    }
    case kIndex<D::CheckHwcodec>:
      vcodec::common::hwcodec::start_check_process();
      break;
    case kIndex<D::HwCodecConfig>: {
      auto& text = std::get<D::HwCodecConfig>(request.v).value;
      if (text) {
        // A durable write: on the blocking pool, off the IPC thread.
        auto work = [record = std::move(*text)]() mutable {
          vcodec::common::hwcodec::set_config(std::move(record));
          return true;
        };
        (void)co_await spawn_blocking(std::move(work));
      } else {
        auto record = vcodec::common::hwcodec::get_config();
        answer = D(D::HwCodecConfig{record ? std::optional<std::string>(record->to_json()) : std::nullopt});
      }
      break;
    }
    case kIndex<D::TrustedDeviceManagement>: {
      auto work = [action = management_action(std::get<D::TrustedDeviceManagement>(request.v).value)]() mutable {
        return td::run_management_request(std::move(action));
      };
      auto outcome = co_await spawn_blocking(std::move(work));
      answer = D(D::TrustedDeviceResponse{trusted_device_response(std::move(outcome))});
      break;
    }
    case kIndex<D::VideoConnCount>:  // a read only without content
      if (!std::get<D::VideoConnCount>(request.v).value) answer = D(D::VideoConnCount{video_connection_count()});
      break;
    case kIndex<D::ControllingSessionCount>:
      controlling_session_count().exchange(std::get<D::ControllingSessionCount>(request.v).value);
      break;
    case kIndex<D::HasNoActiveConns>:  // a read only without content
      if (!std::get<D::HasNoActiveConns>(request.v).value) answer = D(D::HasNoActiveConns{has_no_active_conns()});
      break;
    case kIndex<D::ControlPermissionsRemoteModify>:
      answer = D(D::ControlPermissionsRemoteModify{control_permissions_remote_modify()});
      break;
    case kIndex<D::WaylandScreencastRestoreToken>: {
      // (No structured bindings across co_await: g++ 12 mishandles them.)
      auto& token = std::get<D::WaylandScreencastRestoreToken>(request.v).value;
      const std::string& key = token.first;
      const std::string& command = token.second;
      if (command == "get") {
        answer = D(D::WaylandScreencastRestoreToken{std::make_pair(key, common::get_local_option(key))});
      } else if (command == "clear") {
        // A durable write: on the blocking pool, off the IPC thread.
        auto work = [name = key] { return pvk_common::config::LocalConfig::set_option(name, ""); };
        (void)co_await spawn_blocking(std::move(work));
        answer = D(D::WaylandScreencastRestoreToken{std::make_pair(key, std::string())});
      }
      break;
    }
    case kIndex<D::InstallOption>:  // accepted, its content dropped
      break;
    case kIndex<D::SocksWs>:
      if (!std::get<D::SocksWs>(request.v).value) {
        answer = D(D::SocksWs{std::make_pair(Config::get_socks(), Config::get_option("allow-websocket"))});
      }
      break;
    default:  // every other variant is ignored: no change, no reply, no log
      break;
  }
  if (!answer) co_return;
  co_await detail::reply(conn, *answer, QX_REPLY_SITE);
  wipe_secrets(*answer);  // a key pair, proxy password or secret setting it carried
}

}  // namespace

awaitable<void> handle_request(Connection& conn, Data request) {
  if (request.index() == kIndex<Data::SyncConfig>) return handle_sync_request(conn, std::move(request));
  return handle_other_request(conn, std::move(request));
}

awaitable<void> serve_connection(Connection conn, std::string postfix) {
  // The request's coroutine itself, not one that awaits it: one frame fewer per request.
  MessageHandler handle = [](Connection& c, Data message) { return handle_request(c, std::move(message)); };
  co_await run_connection(std::move(conn), std::move(postfix), std::move(handle));
}

}  // namespace libquendrix::ipc
