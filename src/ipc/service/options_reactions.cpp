/*
 * Captures eight options before a configuration write and, afterwards, turns each difference into
 * a restart, a cache reset or a device change. The snapshot travels inside PendingReactions until
 * run() or the destructor hands it to on_options_changed, which reads the options again and
 * compares. The snapshot must therefore be taken before the write, or old and new values match and
 * nothing happens.
 */
#include "src/ipc/service/options_reactions.h"

#include "src/common/nat_type.h"

#include <memory>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/tls.h"
#include "src/rendezvous_mediator/restart.h"
#include "src/server/audio_service.h"

namespace libquendrix::ipc {

namespace {

using pvk_common::config::Config;

}  // namespace

OptionSnapshot take_option_snapshot() {
  OptionSnapshot s;
  s.stop_service = Config::get_option("stop-service");
  s.rendezvous_servers = Config::get_rendezvous_servers();
  s.audio_input = Config::get_option("audio-input");
  s.voice_call_input = Config::get_option("voice-call-input");
  s.allow_websocket = Config::get_option("allow-websocket");
  s.disable_udp = Config::get_option("disable-udp");
  s.allow_insecure_tls_fallback = Config::get_option("allow-insecure-tls-fallback");
  s.api_server = Config::get_option("api-server");
  return s;
}

void on_options_changed(OptionSnapshot s) {
  if (const auto env = options_reactions_env().get(); env->observer) env->observer(s);
  // The two branches are exclusive, so one write asks for at most one rendezvous restart however
  // many of these options differ. The TLS caches are reset before that restart is requested. The
  // audio checks below are independent and can fire as well.
  if (Config::get_option("allow-insecure-tls-fallback") != s.allow_insecure_tls_fallback) {
    pvk_common::tls::reset_tls_caches();
    rendezvous_mediator::request_restart();
  } else if (Config::get_option("stop-service") != s.stop_service ||
             Config::get_rendezvous_servers() != s.rendezvous_servers ||
             Config::get_option("allow-websocket") != s.allow_websocket ||
             Config::get_option("disable-udp") != s.disable_udp ||
             Config::get_option("api-server") != s.api_server) {
    rendezvous_mediator::request_restart();
  }
  if (Config::get_option("audio-input") != s.audio_input) server::audio_service::request_restart();
  if (Config::get_option("voice-call-input") != s.voice_call_input) {
    server::audio_service::set_voice_call_input_device(Config::get_option("voice-call-input"), true);
  }
}

PendingReactions::PendingReactions(OptionSnapshot snapshot, std::optional<bool> udp_before)
    : snapshot_(std::move(snapshot)), udp_before_(udp_before) {}

PendingReactions::~PendingReactions() { run(); }

void PendingReactions::run() {
  if (!snapshot_) return;
  // Moving out of an optional leaves it engaged, so the reset is what makes the destructor's later
  // run() return at once. Both happen before any reaction starts.
  OptionSnapshot s = std::move(*snapshot_);
  snapshot_.reset();
  // The NAT type is tested again when direct UDP became usable or unusable;
  // before the option reactions.
  if (udp_before_) common::retest_nat_on_udp_change(*udp_before_);
  on_options_changed(std::move(s));
}

sys::Replaceable<OptionsReactionsEnv>& options_reactions_env() {
  static sys::Replaceable<OptionsReactionsEnv> slot(std::make_shared<OptionsReactionsEnv>());
  return slot;
}

}  // namespace libquendrix::ipc
