/*
 * Sets up WebRTC peer connections as offerer or answerer and shares reusable ones through a
 * registry keyed by role and session key. WebRtcStream::open starts the set-up as a task on the
 * I/O runtime and waits on a watch for its outcome. The task builds the peer connection, or finds
 * a registered one, and returns it as a hand-off. While a hand-off is under way the session's
 * pending count is raised; open lowers it once the stream is claimed. Registry lookups and
 * insertions run under the registry's lock, which is not held while a connection is being built.
 */
#include "libs/pvk_common/webrtc/setup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <mutex>
#include <optional>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/webrtc/callbacks.h"
#include "libs/pvk_common/webrtc/endpoint.h"
#include "libs/pvk_common/webrtc/ice_servers.h"
#include "libs/pvk_common/webrtc/io_runtime.h"

namespace pvk_common::webrtc {

namespace asio = boost::asio;

namespace {

// Fills the answerer's channel slot until the remote side's data channel arrives. It has no
// transport behind it, so closing succeeds at once and detaching is an error.
class PlaceholderChannel final : public DataChannel {
 public:
  std::string label() const override { return {}; }
  bool ordered() const override { return true; }
  std::optional<uint16_t> max_retransmits() const override { return std::nullopt; }
  std::optional<uint16_t> max_packet_lifetime_ms() const override { return std::nullopt; }
  // The handler is dropped and never runs, since this object never opens.
  void on_open(std::function<asio::awaitable<void>()>) override {}
  asio::awaitable<Status> close() override { co_return ok(); }
  Result<std::shared_ptr<RawChannel>> detach() override { return Error("data channel has not opened"); }
};

// Closes a peer connection of a failed set-up; the result of that close does
// not matter.
asio::awaitable<void> close_quietly(std::shared_ptr<PeerConnection> peer) {
  Status closed = co_await peer->close();
  (void)closed;
}

// The role prefix keeps the two ends of one session apart when both live in one process: both take
// their key from the same offer, so key "k" gives "offer:k" and "answer:k".
std::string registry_key(bool answerer, const std::string& session_key) {
  return (answerer ? "answer:" : "offer:") + session_key;
}

// A copy of the registered session under `key` when it is reusable, with one
// more hand-off pending; nothing otherwise. Runs under the registry lock.
std::optional<WebRtcStream> take_registered(SessionMap& registry, const std::string& key, bool relay_only,
                                            bool log_ignored) {
  auto it = registry.find(key);
  if (it == registry.end()) return std::nullopt;
  // An entry that fails the test stays in the map; register_session overwrites it when the new
  // session is ready.
  if (!is_reusable(it->second, relay_only)) {
    if (log_ignored) {
      QX_DEBUG(kLogTarget, "Ignoring cached webrtc peer (relay_only {}, wanted {})", it->second.relay_only,
               relay_only);
    }
    return std::nullopt;
  }
  WebRtcStream copy = it->second;
  // Raised before the caller releases the registry lock, so no other lookup sees the session
  // chosen but not yet counted.
  copy.handoff->pending.fetch_add(1);
  return copy;
}

// Where the set-up task leaves its outcome for the caller.
struct SetupOutcome {
  // Guards both fields: the task writes them on the runtime's executor while open reads them from
  // the caller's coroutine.
  std::mutex mu;
  std::optional<Result<PeerHandoff>> result;
  std::optional<std::string> failure;  // the task ended by an exception
};

// Takes its arguments by value and shares `outcome`, because it may outlive the caller that
// started it.
asio::awaitable<void> run_setup(std::string endpoint, uint64_t timeout_ms, bool relay_only,
                                std::shared_ptr<SetupOutcome> outcome) {
  auto setting_up = setup_stream(std::move(endpoint), timeout_ms, relay_only);
  Result<PeerHandoff> result = co_await std::move(setting_up);
  // Locked only after the last co_await, so the mutex is never held across a suspension.
  std::lock_guard lock(outcome->mu);
  outcome->result = std::move(result);
}

}  // namespace

std::shared_ptr<DataChannel> make_placeholder_channel() { return std::make_shared<PlaceholderChannel>(); }

// The relay setting must match exactly in both directions: a relay-only session is not given to a
// caller that allows all routes, nor the reverse. A session still connecting counts as reusable.
bool is_reusable(const WebRtcStream& stream, bool relay_only) {
  return stream.relay_only == relay_only && !stream.handoff->abandoned.load() && !stream.disconnected->load() &&
         stream.state_rx.borrow().kind != ChannelState::Kind::Closed;
}

// Builds or finds one session. An endpoint that is empty, or decodes to empty text, makes this
// side the offerer; one that carries a description makes it the answerer. Errors before the peer
// connection exists return directly; later ones are collected in `failure` so that a single place
// closes the peer.
asio::awaitable<Result<PeerHandoff>> setup_stream(std::string endpoint, uint64_t timeout_ms, bool relay_only) {
  QX_DEBUG(kLogTarget, "New webrtc stream (remote endpoint: {} bytes)", endpoint.size());
  std::optional<SessionDescription> remote;
  std::string session_key;
  if (!endpoint.empty()) {
    auto json = decode_endpoint(endpoint);
    if (!json) co_return std::move(json).error();
    if (!json->empty()) {
      auto description = read_session_description(*json);
      if (!description) co_return std::move(description).error();
      auto key = session_key_from_sdp(description->sdp);
      if (!key) co_return std::move(key).error();
      session_key = std::move(*key);
      remote = std::move(*description);
    }
  }
  const bool answerer = remote.has_value();

  if (answerer) {
    std::optional<WebRtcStream> cached;
    {
      // The lock is released before the slow set-up below, so two opens of one offer can both miss
      // here; register_session then settles which is kept.
      auto registry = co_await session_registry().lock();
      cached = take_registered(*registry, registry_key(true, session_key), relay_only, true);
    }
    if (cached) {
      QX_DEBUG(kLogTarget, "Start webrtc with cached peer");
      co_return PeerHandoff(std::move(*cached));
    }
  }

  auto stack = webrtc::stack();
  if (!stack) co_return Error("WebRTC stack unavailable");
  SettingOptions options;
  options.candidate_ip_filter = &ice_candidate_ip_filter;
  options.multicast_dns = false;
  options.detach_data_channels = true;
  // Depends on the endpoint text, not on the role: an offerer opened with a non-empty endpoint
  // that decodes to nothing gets this limit too.
  if (!endpoint.empty()) options.max_binding_requests = kMaxBindingRequests;
  // Only the exact value "Y" turns congestion control on.
  stack->set_congestion_control(config::Config::get_option("allow-webrtc-congestion-control") == "Y");
  Configuration configuration;
  configuration.ice_servers = parse_ice_servers(config::Config::get_option("ice-servers"));
  configuration.ice_transport_policy = relay_only ? IceTransportPolicy::Relay : IceTransportPolicy::All;

  auto watch = make_watch<ChannelState>(ChannelState::connecting());
  auto queue = make_text_queue();
  auto executor = co_await asio::this_coro::executor;
  auto creating = stack->new_peer_connection(executor, std::move(options), std::move(configuration));
  auto created = co_await std::move(creating);
  if (!created) co_return std::move(created).error();
  std::shared_ptr<PeerConnection> peer = std::move(*created);

  // From here on a failure closes the new peer connection first.
  std::optional<Error> failure;
  std::shared_ptr<DataChannel> channel;
  std::string local_endpoint;
  // Set before any local description, because applying one starts the gathering that reports
  // candidates.
  peer->on_ice_candidate(on_ice_candidate(std::move(queue.first)));
  if (answerer) {
    channel = make_placeholder_channel();
  } else {
    // Created before the offer, since an offer describes a data channel only if one already
    // exists.
    auto creating = peer->create_data_channel("bootstrap", DataChannelInit{});
    auto bootstrap = co_await std::move(creating);
    if (bootstrap) {
      channel = std::move(*bootstrap);
      channel->on_open(on_local_channel_open(watch.first));
    } else {
      failure = std::move(bootstrap).error();
    }
  }
  // Shared by the stream and the peer's callbacks, so a channel put in the slot later is seen by
  // all of them.
  auto data_channel = std::make_shared<ChannelSlot>(channel);
  auto disconnected = std::make_shared<std::atomic<bool>>(false);
  if (!failure) {
    if (answerer) {
      // In place before the remote description is applied, so a channel the remote side opens
      // cannot arrive unhandled.
      peer->on_data_channel(on_data_channel(watch.first, data_channel, std::make_shared<RemoteChannels>()));
    }
    // Must be the last use of `watch.first`, which is moved away here; the handlers above received
    // copies.
    peer->on_peer_connection_state_change(
        on_peer_connection_state_change(data_channel, disconnected, peer, std::move(watch.first)));

    if (!answerer) {
      auto making = peer->create_offer();
      auto offer = co_await std::move(making);
      std::optional<Result<std::string>> encoded;
      Status set;
      // Encodes the offer as create_offer returned it; candidates gathered afterwards travel
      // through the text queue instead.
      if (offer) encoded = encode_endpoint(*offer, relay_only);
      if (!offer) {
        failure = std::move(offer).error();
      } else if (!*encoded) {
        failure = std::move(*encoded).error();
      } else {
        local_endpoint = std::move(**encoded);
        auto setting = peer->set_local_description(*offer);
        set = co_await std::move(setting);
        if (!set) failure = std::move(set).error();
      }
      if (!failure) {
        QX_DEBUG(kLogTarget, "local offer SDP built ({} bytes, endpoint {} bytes)", offer->sdp.size(),
                 local_endpoint.size());
        auto key = session_key_from_sdp(offer->sdp);
        if (key) {
          session_key = std::move(*key);
          QX_DEBUG(kLogTarget, "Start webrtc with local key: {}", session_key);
        } else {
          failure = std::move(key).error();
        }
      }
    } else {
      auto applying = peer->set_remote_description(*remote);
      Status applied = co_await std::move(applying);
      std::optional<Result<SessionDescription>> answer;
      if (applied) {
        auto making = peer->create_answer();
        answer = co_await std::move(making);
      }
      if (!applied) {
        failure = std::move(applied).error();
      } else if (!*answer) {
        failure = std::move(*answer).error();
      } else {
        auto encoded = encode_endpoint(**answer, relay_only);
        if (!encoded) {
          failure = std::move(encoded).error();
        } else {
          local_endpoint = std::move(*encoded);
          auto setting = peer->set_local_description(**answer);
          Status set = co_await std::move(setting);
          if (!set) failure = std::move(set).error();
        }
      }
      if (!failure) {
        QX_DEBUG(kLogTarget, "remote offer SDP received ({} bytes), local answer endpoint {} bytes",
                 remote->sdp.size(), local_endpoint.size());
        // Keyed by the remote offer, not by our answer, so the session is registered under the key
        // that the lookup near the top uses for the same offer.
        auto key = session_key_from_sdp(remote->sdp);
        if (key) {
          session_key = std::move(*key);
          QX_DEBUG(kLogTarget, "Start webrtc with remote key: {}", session_key);
        } else {
          failure = std::move(key).error();
        }
      }
    }
  }
  if (failure) {
    // Awaited, so the peer's close has finished before the caller sees the error; what is returned
    // is the set-up's failure, not the close's result.
    auto closing = close_quietly(peer);
    co_await std::move(closing);
    co_return std::move(*failure);
  }

  warn_if_over_udp_budget(local_endpoint);
  WebRtcStream stream =
      WebRtcStream::make(session_key, peer, data_channel, std::move(watch.second), std::move(queue.second),
                         std::move(local_endpoint), disconnected, timeout_ms, relay_only);
  auto registering = register_session(std::move(stream), answerer);
  co_return co_await std::move(registering);
}

// Warns only when the size exceeds the budget; exactly the budget passes. The return value tells
// whether it warned, and set-up continues either way.
bool warn_if_over_udp_budget(const std::string& local_endpoint) {
  if (local_endpoint.size() <= kEndpointUdpBudget) return false;
  QX_WARN(kLogTarget,
          "WebRTC endpoint is {} bytes, over the {} byte UDP budget; a peer reached over UDP may never receive it",
          local_endpoint.size(), kEndpointUdpBudget);
  return true;
}

// Repeats the lookup under the lock, because another set-up may have registered the same key
// meanwhile. The first registered session wins: a later one has its own peer closed and hands off
// the registered stream, including that stream's local endpoint.
asio::awaitable<PeerHandoff> register_session(WebRtcStream stream, bool answerer) {
  const std::string key = registry_key(answerer, stream.session_key);
  std::optional<WebRtcStream> first;
  {
    auto registry = co_await session_registry().lock();
    first = take_registered(*registry, key, stream.relay_only, false);
    if (!first) {
      // Assigns rather than inserts, as an entry no longer reusable may still hold the key and a
      // plain insert would leave it there.
      registry->insert_or_assign(key, stream);
      stream.handoff->pending.fetch_add(1);
    }
  }
  if (first) {
    spawn_close(stream.peer_connection);
    co_return PeerHandoff(std::move(*first));
  }
  co_return PeerHandoff(std::move(stream));
}

asio::awaitable<Result<WebRtcStream>> WebRtcStream::open(std::string endpoint, uint64_t timeout_ms, bool relay_only) {
  auto runtime = io_runtime();
  if (!runtime) co_return Error("WebRTC I/O runtime unavailable");

  // The task runs to its end even when this caller stops waiting; an outcome
  // nobody takes is disposed of with `outcome`, which gives its hand-off back.
  auto outcome = std::make_shared<SetupOutcome>();
  auto done = make_watch<bool>(false);
  asio::co_spawn(runtime->executor(), run_setup(std::string(endpoint), timeout_ms, relay_only, outcome),
                 [outcome, done_tx = std::move(done.first)](std::exception_ptr e) mutable {
                   // An exception leaves `result` empty, so its text is kept for open to report;
                   // one not derived from std::exception gives "unknown failure".
                   if (e) {
                     std::string text = "unknown failure";
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       text = x.what();
                     } catch (...) {
                     }
                     std::lock_guard lock(outcome->mu);
                     outcome->failure = std::move(text);
                   }
                   // Sent after the result or failure is stored, so a waiter that sees true finds
                   // the outcome complete.
                   done_tx.send(true);
                 });
  auto done_rx = std::move(done.second);
  // Reading marks the value as seen before the wait, so a send between the two still wakes the
  // loop. If the sender is gone, the loop ends and the stored outcome decides.
  while (!done_rx.borrow_and_update()) {
    Status changed = co_await done_rx.changed();
    if (!changed) break;
  }

  std::optional<Result<PeerHandoff>> result;
  std::string failure = "the task ended without a result";
  {
    std::lock_guard lock(outcome->mu);
    // Empties the shared outcome, so the hand-off now belongs to this caller and is not given back
    // when `outcome` is destroyed.
    result = std::exchange(outcome->result, std::nullopt);
    if (outcome->failure) failure = *outcome->failure;
  }
  if (!result) co_return Error(fmt::format("WebRTC setup task failed: {}", failure));
  if (!*result) co_return std::move(*result).error();
  PeerHandoff handoff = std::move(**result);
  auto stream = handoff.take();
  if (!stream) co_return Error("WebRTC setup handoff was empty");
  // Claimed is set before the count drops, so whoever sees the lowered count also sees the claim.
  // The decrement balances the one added by take_registered or register_session.
  stream->handoff->claimed.store(true);
  stream->handoff->pending.fetch_sub(1);
  co_return std::move(*stream);
}

}  // namespace pvk_common::webrtc
