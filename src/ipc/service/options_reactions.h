// The option snapshot taken before a configuration write and the reactions that
// compare it with the options after the write: rendezvous and audio restarts,
// the TLS-type caches and the voice-call input device.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/sys/replaceable.h"

namespace libquendrix::ipc {

// The eight values the reactions look at, in this order.
struct OptionSnapshot {
  std::string stop_service;
  std::vector<std::string> rendezvous_servers;
  std::string audio_input;
  std::string voice_call_input;
  std::string allow_websocket;
  std::string disable_udp;
  std::string allow_insecure_tls_fallback;
  std::string api_server;
};

OptionSnapshot take_option_snapshot();

// Compares the snapshot with the effective options now and raises what changed.
// Never fails.
void on_options_changed(OptionSnapshot snapshot);

// The reactions of one write, bound to the request's lifetime: they run once,
// at run() after the reply, or when the guard is destroyed without it (the
// request abandoned because its task was dropped).
class PendingReactions {
 public:
  // `udp_before`: the direct-UDP state before an option-map write, for the NAT
  // retest that follows it; none for a configuration push.
  explicit PendingReactions(OptionSnapshot snapshot, std::optional<bool> udp_before = std::nullopt);
  ~PendingReactions();
  PendingReactions(const PendingReactions&) = delete;
  PendingReactions& operator=(const PendingReactions&) = delete;

  void run();

 private:
  std::optional<OptionSnapshot> snapshot_;
  std::optional<bool> udp_before_;
};

// What the reactions take from the process; tests replace it through
// options_reactions_env().
struct OptionsReactionsEnv {
  // Called with every snapshot whose reactions run, before they run; unset: none.
  std::function<void(const OptionSnapshot&)> observer;
};
sys::Replaceable<OptionsReactionsEnv>& options_reactions_env();

}  // namespace libquendrix::ipc
