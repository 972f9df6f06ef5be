// The public objects: the peer connection and the stack over the layers, the
// connection's close, and the hooks the tests use.
#include "libs/pvk_common/webrtc/native/native_stack.h"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include <algorithm>

#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/named_pool.h"
#include "libs/pvk_common/proxy_connect.h"
#include "libs/pvk_common/webrtc/io_runtime.h"
#include "libs/pvk_common/webrtc/native/stack_core.h"

namespace pvk_common::webrtc::native::internal {

namespace {

// Source of the ids under which make_peer_connection() enters each core in registry(). It starts
// at 1 and grows by one per connection, whichever stack made it.
std::atomic<uint32_t> next_id{1};

// ---- connecting ----

// Runs `job` on the GLib thread and waits for it; true when done.
asio::awaitable<bool> on_loop(Loop* loop, std::function<void()> job) {
  // The one-shot is shared between the waiting coroutine and the posted job: a caller that gives
  // up after a time limit leaves the job something valid to fulfil when it runs later.
  auto shot = std::make_shared<OneShot<bool>>();
  loop->post([shot, job = std::move(job)] {
    job();
    fulfil(shot, true);
  });
  co_return co_await take(shot);
}

}  // namespace

// Ends the connection; a second call waits for the first.
asio::awaitable<void> close_peer(std::shared_ptr<PcCore> core, bool peer_closed) {
  bool graceful = false;
  {
    // A unique_lock, so that it can be released before the wait below: a coroutine may resume on
    // another thread, and a mutex must not be held across that.
    std::unique_lock lock(core->mu);
    if (core->closing || core->closed) {
      lock.unlock();
      auto waiting = take<bool>(core->close_done);
      co_await std::move(waiting);
      co_return;
    }
    // Set under the same lock as the test above, so of several callers just one gets past this
    // point. From here closed() answers true and new calls on the connection are refused.
    core->closing = true;
    // Only a working connection that this side ends is wound down in step with the peer. After a
    // failure, or when the peer closed first, there is nobody to wait for and the resets are
    // skipped.
    graceful = !core->failed && !peer_closed;
  }
  core->end_channels();
  if (graceful) {
    // The channels' streams are reset first and the transport stays until the
    // peer has reset its side too (or a short while has passed): a peer that
    // closes a channel only once both sides are reset (aiortc) sees it close.
    // A fresh one-shot: the one of an earlier moment without channels is spent.
    auto resetting = on_loop(core->loop, [core] {
      core->all_reset = std::make_shared<OneShot<bool>>();
      core->g_reset_all();
    });
    // The outcome is not looked at: if the GLib thread does not get to the job within the limit,
    // the close goes on rather than hanging.
    co_await proxy::within(kCloseWaitMs, std::move(resetting));
    auto reset = take<bool>(core->all_reset);
    co_await proxy::within(kResetWaitMs, std::move(reset));
  }
  // The job holds the core by shared pointer, so the core outlives a wait that ran out before the
  // job did its work.
  auto closing = on_loop(core->loop, [core, graceful] { core->g_close(graceful); });
  co_await proxy::within(kCloseWaitMs, std::move(closing));
  // Tasks are collected under the lock and posted after it is released, so that handlers calling
  // back into the connection do not meet a lock held here.
  std::vector<Task> out;
  {
    std::lock_guard lock(core->mu);
    core->closed = true;
    // A failed connection keeps "failed" as its last word: a "closed" after it
    // would hide why it ended from a reader that looks a moment later.
    if (core->failed) {
      // Held weakly: if the core is gone by the time the task runs, there are no handlers left to
      // release.
      out.push_back([weak = core->weak_from_this()]() -> asio::awaitable<void> {
        if (auto self = weak.lock()) self->release_handlers();
        co_return;
      });
    } else {
      core->report_state_locked(PeerConnectionState::Closed, out);
    }
  }
  core->post_all(std::move(out));
  // Comes last, so that a second caller of close_peer() wakes only when `closed` is set and the
  // final tasks have been posted.
  fulfil(core->close_done, true);
}

namespace {

// A handle over the shared PcCore. State that several threads use is read and written under
// core_->mu, while work on the ICE agent and the session is sent to the GLib thread with
// on_loop(), so the two kinds of access stay apart.
class NativePeerConnection final : public PeerConnection {
 public:
  explicit NativePeerConnection(std::shared_ptr<PcCore> core) : core_(std::move(core)) {}
  // A destructor cannot await close(), so it ends the channels and then drops its reference to the
  // core.
  ~NativePeerConnection() override { core_->end_channels(); }

  void on_ice_candidate(CandidateHandler handler) override {
    // Declared before the lock, so it is destroyed after the lock is released: the old handler's
    // captures may run destructors of their own, which must not happen under core_->mu. The two
    // setters below do the same.
    CandidateHandler old;
    std::lock_guard lock(core_->mu);
    old = std::exchange(core_->candidate_handler, std::move(handler));
  }
  void on_data_channel(DataChannelHandler handler) override {
    DataChannelHandler old;
    std::lock_guard lock(core_->mu);
    old = std::exchange(core_->channel_handler, std::move(handler));
  }
  void on_peer_connection_state_change(StateHandler handler) override {
    StateHandler old;
    std::lock_guard lock(core_->mu);
    old = std::exchange(core_->state_handler, std::move(handler));
  }

  // Returns before the channel is open, and may be called before any description is set: the
  // channel waits in the core's list until it can be opened.
  asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(std::string label,
                                                                           DataChannelInit init) override {
    // A negotiated channel needs a stream id, which the interface does not carry.
    if (init.negotiated) co_return Error("negotiated data channels are not supported");
    if (closed()) co_return Error("peer connection is closed");
    if (init.max_retransmits && init.max_packet_lifetime_ms)
      co_return Error("a data channel takes either a retransmission or a lifetime limit");
    ChannelOpen open;
    open.ordered = init.ordered;
    open.max_retransmits = init.max_retransmits;
    open.max_packet_lifetime_ms = init.max_packet_lifetime_ms;
    open.label = std::move(label);
    open.protocol = std::move(init.protocol);
    auto ch = std::make_shared<ChannelCore>(core_, core_->options.detach_data_channels, std::move(open), true);
    {
      std::lock_guard lock(core_->mu);
      // Listed before the job is posted, so that g_open_local_channels() finds it. held_channels()
      // counts it from this moment, open or not.
      core_->channels.push_back(ch);
    }
    core_->loop->post([core = core_] { core->g_open_local_channels(); });
    co_return std::shared_ptr<DataChannel>(std::make_shared<NativeDataChannel>(ch));
  }

  asio::awaitable<Result<SessionDescription>> create_offer() override {
    if (closed()) co_return Error("peer connection is closed");
    // Changes nothing in the core, so it can be called again and gives the same credentials,
    // fingerprint and session id.
    co_return SessionDescription{SdpType::Offer, write_description(local(Setup::ActPass, "0"))};
  }

  asio::awaitable<Result<SessionDescription>> create_answer() override {
    if (closed()) co_return Error("peer connection is closed");
    std::optional<RemoteDescription> remote;
    {
      // The remote description is copied out, so that the answer is written without holding the
      // lock.
      std::lock_guard lock(core_->mu);
      remote = core_->remote;
    }
    if (!remote) co_return Error("no remote offer to answer");
    // The offerer's "actpass" leaves the client role to us.
    const Setup setup = remote->setup == Setup::Active ? Setup::Passive : Setup::Active;
    // An answer has to name the media section as the offer did: an offer with mid "data" is
    // answered with "data", and "0" is used only when the offer gave none.
    co_return SessionDescription{SdpType::Answer,
                                 write_description(local(setup, remote->mid.empty() ? "0" : remote->mid))};
  }

  // Only the type of `description` is used. Its text is not read, so edits to it have no effect:
  // credentials, role and mid come from the core.
  asio::awaitable<Status> set_local_description(SessionDescription description) override {
    if (closed()) co_return Error("peer connection is closed");
    if (description.type == SdpType::Rollback) co_return Error("rollback is not supported");
    // Whatever is neither a rollback nor an offer takes the answer's path from here on.
    const bool offer = description.type == SdpType::Offer;
    std::optional<RemoteDescription> remote;
    Setup setup = Setup::ActPass;
    {
      std::lock_guard lock(core_->mu);
      if (core_->local_type) co_return ok();  // the first one stays: no renegotiation
      if (!offer && !core_->remote) co_return Error("no remote offer to answer");
      // Recorded under the lock before the job is posted, so a second call returns above and
      // cannot start gathering twice.
      core_->local_type = description.type;
      if (offer) {
        core_->local_setup = Setup::ActPass;
      } else {
        // The same rule as in create_answer(), so that the role played is the role advertised. A
        // remote "actpass" gives Active, and make_session() below is told to be the client; a
        // remote "active" gives Passive, the server.
        core_->local_setup = core_->remote->setup == Setup::Active ? Setup::Passive : Setup::Active;
        if (!core_->remote->mid.empty()) core_->local_mid = core_->remote->mid;
      }
      setup = core_->local_setup;
      remote = core_->remote;
    }
    auto starting = on_loop(core_->loop, [core = core_, offer, setup, remote] {
      // A close may have run on the GLib thread after closed() was asked and before this job; the
      // agent is then left alone.
      if (core->g_stopped) return;
      const bool filter_passes_none = core->options.candidate_ip_filter &&
                                      !add_local_addresses(core->wire->agent, core->options.candidate_ip_filter);
      // The offerer takes ICE's controlling role and the answerer the controlled one, so the two
      // sides differ from the start.
      g_object_set(core->wire->agent, "controlling-mode", gboolean(offer), nullptr);
      if (filter_passes_none) {
        // No local address may be used: nothing is gathered.
        core->post_event(core->candidate_event(std::nullopt));
      } else {
        core->g_gathering = true;
        if (!nice_agent_gather_candidates(core->wire->agent, core->wire->stream)) {
          // Gathering that could not start is reported as finished, with an empty candidate, so
          // that whoever waits for the end of the candidates is not left waiting.
          core->g_gathering = false;
          core->post_event(core->candidate_event(std::nullopt));
        }
      }
      // The answerer knows both descriptions by now and can start its session. The offerer cannot:
      // it learns its role from the answer and starts in set_remote_description().
      if (!offer && remote) make_session(*core, setup == Setup::Active);
    });
    co_await std::move(starting);
    co_return ok();
  }

  asio::awaitable<Status> set_remote_description(SessionDescription description) override {
    if (closed()) co_return Error("peer connection is closed");
    if (description.type == SdpType::Rollback) co_return Error("rollback is not supported");
    auto read = read_description(description.sdp);
    if (!read) co_return std::move(read).error();
    const bool offer = description.type == SdpType::Offer;
    bool make = false;
    bool client = false;
    {
      std::lock_guard lock(core_->mu);
      // Setting the same remote description again is accepted and does nothing. Only the ICE user
      // fragment and the fingerprint are compared, so candidates added to a repeated text are not
      // taken up.
      if (core_->remote) {
        if (core_->remote->ice_ufrag != read->ice_ufrag || core_->remote->fingerprint != read->fingerprint)
          co_return Error("renegotiation is not supported");
        co_return ok();
      }
      if (offer && core_->local_type) co_return Error("an offer cannot answer our offer");
      // An empty local_type also differs from Offer, so an answer that arrives before any local
      // description is refused here too.
      if (!offer && core_->local_type != SdpType::Offer) co_return Error("an answer needs our offer first");
      core_->remote = *read;
      if (!offer) {
        make = true;
        // The answer picked: "active" makes it the client.
        client = read->setup == Setup::Passive;
      }
    }
    core_->remote_max_message.store(std::min<uint64_t>(read->max_message_size, UINT64_MAX));
    auto applying = on_loop(core_->loop, [core = core_, r = std::move(*read), make, client] {
      if (core->g_stopped) return;
      Wire* w = core->wire;
      // The credentials go in ahead of the candidates, because the connectivity checks on those
      // candidates are authenticated with them.
      nice_agent_set_remote_credentials(w->agent, w->stream, r.ice_ufrag.c_str(), r.ice_pwd.c_str());
      core->g_remote_port = r.sctp_port;
      for (const std::string& c : r.candidates) {
        // The parser wants a whole attribute line. Stripping first keeps the prefix from appearing
        // twice: "candidate:1 1 UDP ..." and "1 1 UDP ..." both become "a=candidate:1 1 UDP ...".
        const std::string line = "a=candidate:" + std::string(strip_candidate_prefix(c));
        NiceCandidate* cand = nice_agent_parse_remote_candidate_sdp(w->agent, w->stream, line.c_str());
        // A candidate in the description that cannot be read is skipped and the others still
        // count, whereas add_ice_candidate() reports it to its caller.
        if (!cand) continue;
        GSList* list = g_slist_append(nullptr, cand);
        nice_agent_set_remote_candidates(w->agent, w->stream, 1, list);
        // The call does not take over the list or the candidate, so both are freed here.
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
      }
      // Comes after the credentials and g_remote_port are in place.
      if (make) make_session(*core, client);
    });
    co_await std::move(applying);
    co_return ok();
  }

  asio::awaitable<Status> add_ice_candidate(std::string candidate, uint16_t) override {
    if (closed()) co_return Error("peer connection is closed");
    const std::string attribute(strip_candidate_prefix(candidate));
    if (attribute.empty()) co_return ok();  // end of candidates: nothing to do
    const auto fields = candidate_fields(attribute);
    if (fields.size() < 8) co_return Error(fmt::format("malformed ICE candidate: {}", candidate));
    constexpr std::string_view kLocal = ".local";
    const std::string host = lower(fields[4]);
    // Answered with success, so that a peer offering such a name beside usable candidates does not
    // make the caller fail. The length test asks for a name in front of the suffix.
    if (!core_->options.multicast_dns && host.size() > kLocal.size() && host.ends_with(kLocal)) {
      QX_DEBUG(kTarget, "Ignoring remote ICE candidate with a multicast DNS name: {}", fields[4]);
      co_return ok();
    }
    const std::string line = "a=candidate:" + attribute;
    // Shared with the job and read once the job is done. It starts true, so a job that finds the
    // connection stopped is not reported as an unreadable candidate.
    auto parsed = std::make_shared<bool>(true);
    auto adding = on_loop(core_->loop, [core = core_, line, parsed] {
      if (core->g_stopped) return;
      Wire* w = core->wire;
      NiceCandidate* cand = nice_agent_parse_remote_candidate_sdp(w->agent, w->stream, line.c_str());
      if (!cand) {
        *parsed = false;
        return;
      }
      GSList* list = g_slist_append(nullptr, cand);
      nice_agent_set_remote_candidates(w->agent, w->stream, 1, list);
      g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    });
    co_await std::move(adding);
    if (!*parsed) co_return Error(fmt::format("unreadable ICE candidate: {}", candidate));
    co_return ok();
  }

  asio::awaitable<Status> close() override {
    auto closing = close_peer(core_, false);
    co_await std::move(closing);
    co_return ok();
  }

  std::optional<std::string> peer_pem() const {
    std::lock_guard lock(core_->mu);
    return core_->peer_pem;
  }

  size_t held_channels() const {
    std::lock_guard lock(core_->mu);
    return core_->channels.size();
  }

  // Waits on the calling thread for the GLib thread's answer, so it must not be called from a
  // thread that may not block.
  std::optional<uint32_t> cwnd() const {
    return core_->loop->run([core = core_] { return core->g_cwnd(); });
  }

 private:
  // A snapshot: the connection may end right after the answer, which is why the jobs on the GLib
  // thread look at g_stopped again.
  bool closed() const {
    std::lock_guard lock(core_->mu);
    return core_->closed || core_->closing || core_->failed;
  }

  LocalDescription local(Setup setup, std::string mid) const {
    LocalDescription l;
    l.session_id = core_->session_id;
    l.ice_ufrag = core_->ice_ufrag;
    l.ice_pwd = core_->ice_pwd;
    l.fingerprint = core_->cert.fingerprint;
    l.setup = setup;
    l.mid = std::move(mid);
    l.sctp_port = kSctpPort;
    l.max_message_size = kMaxMessageSize;
    return l;
  }

  std::shared_ptr<PcCore> core_;
};

// Makes the parts of a peer connection. It may block: the first call starts
// the GLib thread and the DTLS context, every call generates a key, and the
// ICE servers' host names are resolved.
Result<std::shared_ptr<PeerConnection>> make_peer_connection(asio::any_io_executor runtime,
                                                             const SettingOptions& options,
                                                             const Configuration& configuration,
                                                             bool congestion_control) {
  auto loop = Loop::instance();
  if (!loop) return loop.error();
  auto cert = generate_certificate();
  if (!cert) return std::move(cert).error();
  auto core = std::make_shared<PcCore>(std::move(runtime), *loop, options, std::move(*cert), congestion_control);
  core->policy = configuration.ice_transport_policy;
  core->id = next_id.fetch_add(1);
  RAND_bytes(reinterpret_cast<unsigned char*>(&core->session_id), sizeof core->session_id);
  // Clears the two top bits, leaving a value below 2^62 that also fits a signed 64-bit integer at
  // the reader's end.
  core->session_id &= 0x3FFFFFFFFFFFFFFFull;
  auto* wire = new Wire();
  wire->id = core->id;
  core->wire = wire;
  // From here the connection counts as live for wait_until_released().
  LiveWires::get().add();
  // libnice's agent is safe to set up from this thread; nothing of it runs
  // on the GLib thread before gathering starts, which comes later from there.
  Status made = make_agent(*core, configuration);
  if (!made) return std::move(made).error();
  (*loop)->post([core] { registry()[core->id] = core; });
  return std::shared_ptr<PeerConnection>(std::make_shared<NativePeerConnection>(std::move(core)));
}

class NativeStack final : public Stack {
 public:
  asio::awaitable<Result<std::shared_ptr<PeerConnection>>> new_peer_connection(
      asio::any_io_executor runtime, SettingOptions options, Configuration configuration) override {
    // The making runs on the transport's set-up pool, so that the awaiting task's thread
    // (the transport's I/O runtime) goes on serving its other connections.
    const bool congestion_control = congestion_control_.load();
    auto making = run_on_pool([](const asio::any_io_executor&) -> WorkerPool& { return setup_pool(); },
                              [runtime = std::move(runtime), options = std::move(options),
                               configuration = std::move(configuration), congestion_control]() mutable {
                                return make_peer_connection(std::move(runtime), options, configuration,
                                                            congestion_control);
                              });
    co_return co_await std::move(making);
  }

  // The flag is read when a connection is made, so a change leaves existing connections as they
  // are.
  void set_congestion_control(bool enabled) override { congestion_control_.store(enabled); }

 private:
  std::atomic<bool> congestion_control_{true};
};

}  // namespace

}  // namespace pvk_common::webrtc::native::internal

namespace pvk_common::webrtc::native {

std::shared_ptr<Stack> make_stack() { return std::make_shared<internal::NativeStack>(); }

bool wait_until_released(std::chrono::milliseconds limit) {
  auto& live = internal::LiveWires::get();
  std::unique_lock lock(live.mu);
  // The predicate is checked before waiting and once more at the limit, so a count that is already
  // zero returns true at once. The count covers the whole process, not one stack.
  return live.cv.wait_for(lock, limit, [&] { return live.count == 0; });
}

std::optional<std::string> peer_certificate_pem(PeerConnection& pc) {
  // A connection of another implementation gives a null pointer here and so no value, as in the
  // two functions below.
  auto* native = dynamic_cast<internal::NativePeerConnection*>(&pc);
  if (!native) return std::nullopt;
  return native->peer_pem();
}

std::optional<uint32_t> congestion_window(PeerConnection& pc) {
  auto* native = dynamic_cast<internal::NativePeerConnection*>(&pc);
  if (!native) return std::nullopt;
  return native->cwnd();
}

size_t held_channels(PeerConnection& pc) {
  auto* native = dynamic_cast<internal::NativePeerConnection*>(&pc);
  if (!native) return 0;
  return native->held_channels();
}

void set_lossy_path(double loss, std::chrono::milliseconds delay) {
  // Kept in parts per million: 0.002 becomes 2000, and a value above 1 is held at 1000000. A
  // negative delay counts as zero.
  internal::path_loss_ppm.store(uint32_t(std::clamp(loss, 0.0, 1.0) * 1e6));
  internal::path_delay_ms.store(uint32_t(std::max<int64_t>(0, delay.count())));
}

}  // namespace pvk_common::webrtc::native
