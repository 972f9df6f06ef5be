/*
 * Emulates a WebRTC stack inside one process, without a network. Connections of one FakeStack
 * share a World, whose single mutex guards their changing state. A connection holding both
 * descriptions looks for another whose fingerprints match crosswise; pairing them announces the
 * channels of each on the opposite side. Methods change state under the lock and collect wake-ups,
 * queue runners and released objects in an After, which acts on them after the unlock, so handlers
 * run without the lock. Callers can also plan failures, hold writes and inject messages.
 */
#include "libs/pvk_common/webrtc/fake/fake_stack.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <sodium.h>

#include <any>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <string_view>

#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/log/detached.h"

namespace pvk_common::webrtc::fake {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLog = "pvk_common::webrtc::fake";
}  // namespace

namespace detail {

// One waiting task's wake-up: a buffered token, so a wake that comes before the
// task waits is not lost. Thread-safe, and its wait is cancellable.
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Progress of the offer/answer exchange. A local offer leads to HaveLocalOffer until the remote
// answer is set, a remote offer to HaveRemoteOffer until the local answer is set; both answers
// lead back to Stable. The setters refuse an offer while one from the other side is pending.
enum class Signaling { Stable, HaveLocalOffer, HaveRemoteOffer };

const char* signaling_name(Signaling s) {
  switch (s) {
    case Signaling::Stable: return "stable";
    case Signaling::HaveLocalOffer: return "have-local-offer";
    case Signaling::HaveRemoteOffer: return "have-remote-offer";
  }
  return "stable";
}

// One queued callback. The kind selects the field that counts: state, candidate, channel or open.
// A Candidate event whose candidate is empty marks the end of gathering.
struct Event {
  enum class Kind { State, Candidate, Channel, Open } kind = Kind::State;
  PeerConnectionState state = PeerConnectionState::New;
  std::optional<IceCandidate> candidate;
  std::shared_ptr<FakeDataChannel> channel;
  std::function<asio::awaitable<void>()> open;
};

// The handlers of one connection and the queue of its events, run in order by
// one task at a time. It outlives the connection while events are pending, so
// a "closed" reported by close() still reaches the handler after the last
// reference to the connection is gone.
struct EventQueue {
  std::shared_ptr<World> world;
  asio::any_io_executor executor;
  std::deque<Event> events;
  // True from the post that requests a runner until drain finds the queue empty, so at most one
  // runner works on a queue.
  bool running = false;
  bool release_when_idle = false;  // the connection is gone: drop the handlers once drained
  PeerConnection::CandidateHandler on_candidate;
  PeerConnection::DataChannelHandler on_channel;
  PeerConnection::StateHandler on_state;
};

// Owned jointly by the stack, connections, channels and event queues, so the mutex stays valid
// after the FakeStack itself is gone. The mutex is not recursive: code holding it must not call a
// method that locks it, nor drop the last reference to an object whose destructor does.
struct World {
  mutable std::mutex mu;
  FakeSettings settings;
  // Planned errors for each operation, used up first in, first out.
  std::map<Op, std::deque<Error>> failures;
  std::map<Op, int> calls;
  std::vector<FakeStack::Creation> creations;
  // Weak, so being listed does not keep a connection alive; expired entries are removed when the
  // next connection is created.
  std::vector<std::weak_ptr<PcCore>> cores;
  std::optional<bool> congestion_control;
  int congestion_control_sets = 0;

  // Under mu: counts a call of `op` and takes its planned failure, if any.
  std::optional<Error> begin(Op op) {
    // Counted before the failure is looked up, so failed calls count too: with two errors planned,
    // three calls give two errors and a count of 3.
    ++calls[op];
    auto it = failures.find(op);
    if (it == failures.end() || it->second.empty()) return std::nullopt;
    Error e = std::move(it->second.front());
    it->second.pop_front();
    return e;
  }
};

// State of one channel end, held by its FakeDataChannel and by the raw channels detached from it.
// The two ends point at each other weakly, so neither keeps the other alive. World::mu guards the
// fields that change; label, init and remote_originated are fixed at creation and read without it.
struct ChannelCore {
  std::shared_ptr<World> world;
  std::weak_ptr<EventQueue> events;       // the owning connection's queue
  std::shared_ptr<EventQueue> own_events;  // set for a channel that belongs to no connection
  std::string label;
  DataChannelInit init;
  bool detach_enabled = false;
  bool remote_originated = false;
  std::weak_ptr<FakeDataChannel> self;
  std::weak_ptr<ChannelCore> peer;
  // Stays true after the remote end is gone, which keeps pair from announcing the channel a second
  // time.
  bool linked = false;        // has (or had) a remote end
  bool opened = false;
  bool closed = false;        // closed here or by the remote end
  // Implies closed. The difference shows in read: a local close ends reading at once, a remote one
  // lets queued messages be read first.
  bool local_closed = false;  // closed here
  std::function<asio::awaitable<void>()> open_handler;
  std::deque<std::vector<uint8_t>> inbox;
  std::vector<std::shared_ptr<Wake>> readers;
  std::vector<std::shared_ptr<Wake>> writers;
  // Copies of the accepted messages for written(), recorded even if no remote end took them.
  std::vector<std::vector<uint8_t>> written;
  // Writes that may still succeed before fail_error is returned once; the two are set and cleared
  // together.
  std::optional<size_t> fail_after;
  std::optional<Error> fail_error;
  std::optional<size_t> hold_after;  // none: writes are not held
  size_t held = 0;
};

// State of one connection. World::cores and partner refer to it weakly, so two paired connections
// do not keep each other alive.
struct PcCore {
  std::shared_ptr<World> world;
  size_t index = 0;
  SettingOptions options;
  Configuration configuration;
  std::shared_ptr<EventQueue> events;
  std::weak_ptr<FakePeerConnection> self;
  std::string fingerprint;
  std::string ufrag;
  std::string pwd;
  uint64_t session_id = 0;
  uint64_t session_version = 1;
  uint16_t port = 0;
  PeerConnectionState state = PeerConnectionState::New;
  Signaling signaling = Signaling::Stable;
  bool closed = false;
  // Set by the first accepted local description; later ones do not report candidates again.
  bool gathered = false;
  std::optional<SessionDescription> local;
  std::optional<SessionDescription> remote;
  std::string remote_fingerprint;
  std::weak_ptr<PcCore> partner;
  // Not reset when the partner leaves, so a connection is matched once in its life.
  bool paired = false;
  // Strong references: a channel lives on with its connection even when the caller has dropped its
  // own pointer.
  std::vector<std::shared_ptr<FakeDataChannel>> channels;
  std::vector<std::string> remote_candidates;
};

// The stack's own way to a channel's state.
struct Access {
  static const std::shared_ptr<ChannelCore>& core(const FakeDataChannel& channel) { return channel.core_; }
};

// What a change made under the world's lock sets off once the lock is gone:
// wake-ups, queue runners to start, and objects whose release may run code that
// takes the lock again (handlers, channels, connections). Declared before the
// lock guard, so its destructor runs after the unlock.
struct After {
  std::vector<std::shared_ptr<Wake>> wakes;
  std::vector<std::shared_ptr<EventQueue>> starts;
  // std::any lets one list own handlers, channels and cores alike. The members are destroyed after
  // the destructor's body, so wake-ups are sent and runners started before these objects go.
  std::vector<std::any> keep;

  After() = default;
  After(const After&) = delete;
  After& operator=(const After&) = delete;
  ~After();
};

}  // namespace detail

using detail::After;
using detail::ChannelCore;
using detail::Event;
using detail::EventQueue;
using detail::PcCore;
using detail::Signaling;
using detail::Wake;
using detail::World;

namespace {

// Takes one event at a time under the lock and awaits its handler with the lock released, so a
// handler may call back into the connection. The next event waits for that handler to finish,
// which keeps the order of posting.
asio::awaitable<void> drain(std::shared_ptr<EventQueue> q) {
  auto world = q->world;
  for (;;) {
    Event ev;
    PeerConnection::StateHandler on_state;
    PeerConnection::CandidateHandler on_candidate;
    PeerConnection::DataChannelHandler on_channel;
    {
      std::lock_guard lock(world->mu);
      if (q->events.empty()) {
        // Cleared under the lock that post runs under: an event is either seen by this runner or
        // makes post request a new one, and none is left behind.
        q->running = false;
        if (q->release_when_idle) {
          // Released after the unlock, with the locals above.
          on_state = std::move(q->on_state);
          on_candidate = std::move(q->on_candidate);
          on_channel = std::move(q->on_channel);
          // A moved-from std::function has an unspecified value, so it is emptied explicitly.
          q->on_state = nullptr;
          q->on_candidate = nullptr;
          q->on_channel = nullptr;
        }
        co_return;
      }
      ev = std::move(q->events.front());
      q->events.pop_front();
      switch (ev.kind) {
        // Copied, since later events need the handler too; replacing the handler while it runs
        // leaves this copy untouched.
        case Event::Kind::State: on_state = q->on_state; break;
        case Event::Kind::Candidate: on_candidate = q->on_candidate; break;
        case Event::Kind::Channel: on_channel = q->on_channel; break;
        case Event::Kind::Open: break;
      }
    }
    // An exception costs only the event it came from: it is logged and the loop goes on with the
    // next one.
    try {
      switch (ev.kind) {
        case Event::Kind::State:
          if (on_state) {
            auto task = on_state(ev.state);
            co_await std::move(task);
          }
          break;
        case Event::Kind::Candidate:
          if (on_candidate) {
            auto task = on_candidate(ev.candidate);
            co_await std::move(task);
          }
          break;
        case Event::Kind::Channel:
          if (on_channel) {
            auto task = on_channel(ev.channel);
            co_await std::move(task);
          }
          break;
        case Event::Kind::Open:
          if (ev.open) {
            auto task = ev.open();
            co_await std::move(task);
          }
          break;
      }
    } catch (const std::exception& e) {
      QX_ERROR(kLog, "handler of the in-memory WebRTC stack threw: {}", e.what());
    }
  }
}

// Under the lock: queues an event; its runner starts after the unlock.
void post(const std::shared_ptr<EventQueue>& q, Event ev, After& after) {
  // A channel whose connection is gone has no queue, and its event is dropped.
  if (!q) return;
  q->events.push_back(std::move(ev));
  // Three events posted under one lock request one runner, as the first sets the flag and the
  // others find it set.
  if (!q->running) {
    q->running = true;
    after.starts.push_back(q);
  }
}

void wake_all(std::vector<std::shared_ptr<Wake>>& waiters, After& after) {
  // Moved out and cleared, so a Wake gets one token at most. A woken task checks the state again
  // and registers a fresh Wake if it still has to wait.
  for (auto& w : waiters) after.wakes.push_back(std::move(w));
  waiters.clear();
}

std::shared_ptr<EventQueue> queue_of(const ChannelCore& c) {
  if (c.own_events) return c.own_events;
  // Null once the owning connection's queue has been destroyed; post accepts that.
  return c.events.lock();
}

// The new state is visible through state() at once, while the handler hears of it later, in its
// turn in the queue.
void set_state(PcCore& pc, PeerConnectionState state, After& after) {
  pc.state = state;
  Event ev;
  ev.kind = Event::Kind::State;
  ev.state = state;
  post(pc.events, std::move(ev), after);
}

void open_channel(ChannelCore& c, After& after) {
  // Opening happens once, and a channel closed before it opened stays closed.
  if (c.opened || c.closed) return;
  c.opened = true;
  if (c.open_handler) {
    Event ev;
    ev.kind = Event::Kind::Open;
    // Moved out of the core, so the handler runs for this one opening and its captures are
    // released afterwards.
    ev.open = std::move(c.open_handler);
    c.open_handler = nullptr;
    post(queue_of(c), std::move(ev), after);
  }
}

// Ends the channel on this side; the remote end sees it closed (reads give 0
// once its queued messages are read).
void close_channel(ChannelCore& c, After& after) {
  // Tests local_closed, not closed: a channel ended by the remote side still needs this step, so
  // that closing it here makes read return 0 even with messages queued.
  if (!c.local_closed) {
    c.local_closed = true;
    c.closed = true;
    if (c.open_handler) after.keep.emplace_back(std::move(c.open_handler));
    c.open_handler = nullptr;
    wake_all(c.readers, after);
    wake_all(c.writers, after);
  }
  if (auto peer = c.peer.lock()) {
    // Held past the unlock, because this may turn out to be the last reference to the peer's
    // state.
    after.keep.emplace_back(peer);
    if (!peer->closed) {
      // Sets closed but not local_closed, so the peer can finish reading: with two messages queued
      // it gets both, then 0.
      peer->closed = true;
      if (peer->open_handler) after.keep.emplace_back(std::move(peer->open_handler));
      peer->open_handler = nullptr;
      wake_all(peer->readers, after);
      wake_all(peer->writers, after);
    }
  }
}

std::shared_ptr<ChannelCore> new_channel_core(const std::shared_ptr<World>& world, const std::shared_ptr<EventQueue>& q,
                                              std::string label, DataChannelInit init, bool detach_enabled,
                                              bool remote_originated) {
  auto c = std::make_shared<ChannelCore>();
  c->world = world;
  c->events = q;
  c->label = std::move(label);
  c->init = std::move(init);
  c->detach_enabled = detach_enabled;
  c->remote_originated = remote_originated;
  return c;
}

std::shared_ptr<FakeDataChannel> new_channel(std::shared_ptr<ChannelCore> core) {
  auto ch = std::make_shared<FakeDataChannel>(core);
  // The channel owns its core and the core refers back weakly; a strong pointer here would be a
  // cycle that never ends.
  core->self = ch;
  return ch;
}

void link(ChannelCore& a, const std::shared_ptr<ChannelCore>& a_ptr, ChannelCore& b,
          const std::shared_ptr<ChannelCore>& b_ptr) {
  a.peer = b_ptr;
  b.peer = a_ptr;
  a.linked = true;
  b.linked = true;
}

// Announces a channel to the connection `remote`, where its other end is made;
// both ends open.
void announce(const std::shared_ptr<ChannelCore>& core_ptr, PcCore& remote, After& after) {
  auto& core = *core_ptr;
  // The new end copies label and init from the announced one, but takes the detach setting of the
  // connection it belongs to.
  auto rc = new_channel_core(remote.world, remote.events, core.label, core.init, remote.options.detach_data_channels,
                             true);
  auto rch = new_channel(rc);
  link(core, core_ptr, *rc, rc);
  remote.channels.push_back(rch);
  Event ev;
  ev.kind = Event::Kind::Channel;
  ev.channel = rch;
  post(remote.events, std::move(ev), after);
  open_channel(core, after);
  // The new end has no open handler yet. When the remote data channel handler calls on_open, it
  // finds the channel open and its handler is queued right away.
  open_channel(*rc, after);
}

void pair(PcCore& a, const std::shared_ptr<PcCore>& a_ptr, PcCore& b, const std::shared_ptr<PcCore>& b_ptr,
          After& after);

// Both descriptions are set: ICE starts; pairs with the connection the remote
// description names, when it is ready too.
void start_ice(World& world, PcCore& pc, const std::shared_ptr<PcCore>& pc_ptr, After& after) {
  // Called whenever a description is set; the call that completes the pair of descriptions gets
  // past this line.
  if (pc.closed || !pc.local || !pc.remote) return;
  // Connecting is reported once, as later calls find another state.
  if (pc.state == PeerConnectionState::New) set_state(pc, PeerConnectionState::Connecting, after);
  if (pc.paired) return;
  for (auto& weak : world.cores) {
    auto other = weak.lock();
    if (!other || other.get() == &pc) continue;
    // Dropping the last reference here would destroy the connection's channels, whose destructors
    // lock the mutex already held; After delays that until the unlock.
    after.keep.emplace_back(other);
    // The other connection must have both of its descriptions as well. If not, nothing happens
    // now, and its own later call finds this one.
    if (other->closed || other->paired || !other->local || !other->remote) continue;
    // Both directions must agree: the fingerprint this side was given is the other's own, and the
    // reverse. This keeps unrelated connections of the same stack apart.
    if (other->fingerprint == pc.remote_fingerprint && other->remote_fingerprint == pc.fingerprint) {
      pair(pc, pc_ptr, *other, other, after);
      return;
    }
  }
}

void pair(PcCore& a, const std::shared_ptr<PcCore>& a_ptr, PcCore& b, const std::shared_ptr<PcCore>& b_ptr,
          After& after) {
  a.partner = b_ptr;
  b.partner = a_ptr;
  a.paired = true;
  b.paired = true;
  // Queued before the channels are announced, so a connection's handlers see Connected ahead of
  // its first remote channel.
  set_state(a, PeerConnectionState::Connected, after);
  set_state(b, PeerConnectionState::Connected, after);
  // Snapshots, because announce appends to the other connection's list; the loops then cover the
  // channels that existed before pairing.
  auto a_channels = a.channels;
  auto b_channels = b.channels;
  for (auto& ch : a_channels) {
    auto core = detail::Access::core(*ch);
    if (!core->linked && !core->closed) announce(core, b, after);
  }
  for (auto& ch : b_channels) {
    auto core = detail::Access::core(*ch);
    if (!core->linked && !core->closed) announce(core, a, after);
  }
}

// Ends the connection on this side (reported to its own handler when
// `report_self`); the paired connection reports the configured remote close
// state, and every channel between them ends.
void close_pc(World& world, PcCore& pc, bool report_self, After& after) {
  pc.closed = true;
  if (report_self) {
    set_state(pc, PeerConnectionState::Closed, after);
  } else {
    // The destructor comes this way: the state changes, but the connection's own handler gets no
    // event.
    pc.state = PeerConnectionState::Closed;
  }
  for (auto& ch : pc.channels) close_channel(*detail::Access::core(*ch), after);
  auto partner = pc.partner.lock();
  pc.partner.reset();
  if (!partner) return;
  after.keep.emplace_back(partner);
  // Cutting the link on both sides keeps a later close of the partner from reporting back to this
  // connection.
  partner->partner.reset();
  if (partner->closed) return;
  auto remote_state = world.settings.remote_close_state;
  set_state(*partner, remote_state, after);
  // With another configured state the partner is not marked closed and can still be closed by its
  // owner, though the channels linked to this side have already ended above.
  if (remote_state == PeerConnectionState::Closed) {
    partner->closed = true;
    for (auto& ch : partner->channels) close_channel(*detail::Access::core(*ch), after);
  }
}

std::string random_text(size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(n, 'a');
  // sizeof counts the terminating zero, so subtracting 1 leaves 62 characters and indices 0 to 61.
  for (auto& ch : s) ch = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  return s;
}

// Gives random bytes the look of a certificate fingerprint: "sha-256 " and 32 upper-case hex pairs
// joined by colons, 103 characters in all. Connections recognise each other by this text, so it
// has to be unique.
std::string random_fingerprint() {
  uint8_t digest[32];
  randombytes_buf(digest, sizeof digest);
  std::string s = "sha-256 ";
  for (size_t i = 0; i < sizeof digest; ++i) {
    if (i > 0) s += ':';
    s += fmt::format("{:02X}", digest[i]);
  }
  return s;
}

std::string random_mdns_name() {
  uint8_t b[16];
  randombytes_buf(b, sizeof b);
  // Sets the version and variant bits of a random (version 4) UUID: AB becomes 4B in byte 6, and
  // C5 becomes 85 in byte 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex;
  for (uint8_t x : b) hex += fmt::format("{:02x}", x);
  // Cuts the 32 hex digits into groups of 8, 4, 4, 4 and 12.
  return fmt::format("{}-{}-{}-{}-{}.local", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// A description with one data-channel media section.
std::string build_sdp(const PcCore& pc, bool offer, size_t max_message_size) {
  // The fingerprint stands in the media section, where session_key_from_sdp finds it as that of an
  // "application" section. An offer leaves the DTLS role open with "actpass"; an answer picks
  // "active".
  return fmt::format(
      "v=0\r\n"
      "o=- {} {} IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:{}\r\n"
      "a=ice-pwd:{}\r\n"
      "a=ice-options:trickle\r\n"
      "a=fingerprint:{}\r\n"
      "a=setup:{}\r\n"
      "a=mid:0\r\n"
      "a=sctp-port:5000\r\n"
      "a=max-message-size:{}\r\n",
      pc.session_id, pc.session_version, pc.ufrag, pc.pwd, pc.fingerprint, offer ? "actpass" : "active",
      max_message_size);
}

// The value of the first "a=<name>:" line.
std::optional<std::string> sdp_attribute(std::string_view sdp, std::string_view name) {
  // The colon belongs to the prefix, so asking for "fingerprint" does not match a longer attribute
  // name. For "a=fingerprint:sha-256 AB" the result is "sha-256 AB".
  std::string prefix = fmt::format("a={}:", name);
  while (!sdp.empty()) {
    size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view{} : sdp.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, prefix.size()) == prefix) return std::string(line.substr(prefix.size()));
  }
  return std::nullopt;
}

Error closed_error() { return Error("peer connection is closed"); }

}  // namespace

detail::After::~After() {
  // The channel has room for one token and gets one, so the send works whether or not the task has
  // begun to wait.
  for (auto& w : wakes) w->try_send(boost::system::error_code{});
  // The runner holds the queue by shared pointer, which lets pending events finish after the
  // connection is gone.
  for (auto& q : starts) asio::co_spawn(q->executor, drain(q), pvk_common::log::Detached{});
}

// ---------------------------------------------------------------------------
// FakeStack

FakeStack::FakeStack(FakeSettings settings) : world_(std::make_shared<World>()) {
  // sodium_init returns a negative number on failure and 1 when already initialised, so creating
  // several stacks is fine. The random helpers rely on it.
  if (sodium_init() < 0) std::abort();
  world_->settings = std::move(settings);
}

FakeStack::~FakeStack() = default;

boost::asio::awaitable<Result<std::shared_ptr<PeerConnection>>> FakeStack::new_peer_connection(
    boost::asio::any_io_executor runtime, SettingOptions options, Configuration configuration) {
  // The whole work is done without suspending; the coroutine form serves the interface.
  co_return new_peer_connection_now(std::move(runtime), options, configuration);
}

Result<std::shared_ptr<PeerConnection>> FakeStack::new_peer_connection_now(boost::asio::any_io_executor runtime,
                                                                           const SettingOptions& options,
                                                                           const Configuration& configuration) {
  After after;
  std::lock_guard lock(world_->mu);
  // Comes before anything is created, so a planned failure leaves no creation record.
  if (auto e = world_->begin(Op::NewPeerConnection)) return std::move(*e);
  std::erase_if(world_->cores, [](const std::weak_ptr<PcCore>& w) { return w.expired(); });
  auto core = std::make_shared<PcCore>();
  core->world = world_;
  // The index is the position in creations: 0 for the first connection, and not reused after one
  // is destroyed.
  core->index = world_->creations.size();
  core->options = options;
  core->configuration = configuration;
  core->events = std::make_shared<EventQueue>();
  core->events->world = world_;
  core->events->executor = std::move(runtime);
  core->fingerprint = random_fingerprint();
  core->ufrag = random_text(16);
  core->pwd = random_text(32);
  randombytes_buf(&core->session_id, sizeof core->session_id);
  // Clears the top bit, so the number also fits a signed 64-bit integer.
  core->session_id &= 0x7FFFFFFFFFFFFFFFull;
  // The random part is 0 to 16383, which gives ports 49152 to 65535, the dynamic range.
  core->port = static_cast<uint16_t>(49152 + randombytes_uniform(16384));
  auto pc = std::make_shared<FakePeerConnection>(core);
  core->self = pc;
  world_->cores.push_back(core);
  world_->creations.push_back(Creation{options, configuration, pc});
  return std::shared_ptr<PeerConnection>(pc);
}

void FakeStack::set_congestion_control(bool enabled) {
  std::lock_guard lock(world_->mu);
  world_->congestion_control = enabled;
  ++world_->congestion_control_sets;
}

FakeSettings FakeStack::settings() const {
  std::lock_guard lock(world_->mu);
  return world_->settings;
}

void FakeStack::set_settings(FakeSettings settings) {
  std::lock_guard lock(world_->mu);
  // Settings are read at the moment of use, so a change also affects existing connections, for
  // example the size limit of their next write.
  world_->settings = std::move(settings);
}

void FakeStack::fail_next(Op op, Error error, int count) {
  std::lock_guard lock(world_->mu);
  // Adds to errors planned earlier without replacing them; a count of zero or less plans nothing.
  for (int i = 0; i < count; ++i) world_->failures[op].push_back(error);
}

int FakeStack::calls(Op op) const {
  std::lock_guard lock(world_->mu);
  auto it = world_->calls.find(op);
  return it == world_->calls.end() ? 0 : it->second;
}

std::vector<FakeStack::Creation> FakeStack::creations() const {
  std::lock_guard lock(world_->mu);
  return world_->creations;
}

size_t FakeStack::peer_connections_created() const {
  std::lock_guard lock(world_->mu);
  return world_->creations.size();
}

std::vector<std::shared_ptr<FakePeerConnection>> FakeStack::live_peer_connections() const {
  std::vector<std::shared_ptr<FakePeerConnection>> out;
  std::lock_guard lock(world_->mu);
  for (auto& c : world_->creations) {
    // Live means the object still exists; a connection that is closed but still held is included.
    if (auto pc = c.peer_connection.lock()) out.push_back(std::move(pc));
  }
  return out;
}

std::optional<bool> FakeStack::congestion_control() const {
  std::lock_guard lock(world_->mu);
  return world_->congestion_control;
}

int FakeStack::congestion_control_sets() const {
  std::lock_guard lock(world_->mu);
  return world_->congestion_control_sets;
}

// ---------------------------------------------------------------------------
// FakePeerConnection

FakePeerConnection::FakePeerConnection(std::shared_ptr<PcCore> core) : core_(std::move(core)) {}

FakePeerConnection::~FakePeerConnection() {
  // A connection released without close() ends like a closed one towards its
  // peer; its own handlers are released once its pending events have run.
  After after;
  std::lock_guard lock(core_->world->mu);
  if (!core_->closed) close_pc(*core_->world, *core_, false, after);
  auto& q = *core_->events;
  q.release_when_idle = true;
  // An idle queue has no runner that could release the handlers, so it is done here; a busy one
  // still needs them for its pending events.
  if (!q.running) {
    after.keep.emplace_back(std::move(q.on_state));
    after.keep.emplace_back(std::move(q.on_candidate));
    after.keep.emplace_back(std::move(q.on_channel));
    q.on_state = nullptr;
    q.on_candidate = nullptr;
    q.on_channel = nullptr;
  }
}

void FakePeerConnection::on_ice_candidate(CandidateHandler handler) {
  After after;
  std::lock_guard lock(core_->world->mu);
  // The replaced handler may own objects whose destructors lock the world, so it is released after
  // the unlock.
  after.keep.emplace_back(std::move(core_->events->on_candidate));
  core_->events->on_candidate = std::move(handler);
}

void FakePeerConnection::on_data_channel(DataChannelHandler handler) {
  After after;
  std::lock_guard lock(core_->world->mu);
  after.keep.emplace_back(std::move(core_->events->on_channel));
  core_->events->on_channel = std::move(handler);
}

void FakePeerConnection::on_peer_connection_state_change(StateHandler handler) {
  After after;
  std::lock_guard lock(core_->world->mu);
  after.keep.emplace_back(std::move(core_->events->on_state));
  core_->events->on_state = std::move(handler);
}

asio::awaitable<Result<std::shared_ptr<DataChannel>>> FakePeerConnection::create_data_channel(std::string label,
                                                                                             DataChannelInit init) {
  After after;
  std::lock_guard lock(core_->world->mu);
  auto& pc = *core_;
  // Runs ahead of the closed check, so a call on a closed connection is counted and a planned
  // error wins over the closed error.
  if (auto e = pc.world->begin(Op::CreateDataChannel)) co_return std::move(*e);
  if (pc.closed) co_return closed_error();
  if (init.negotiated) co_return Error("negotiated data channels are not supported by the in-memory stack");
  auto core = new_channel_core(pc.world, pc.events, std::move(label), std::move(init),
                               pc.options.detach_data_channels, false);
  auto ch = new_channel(core);
  pc.channels.push_back(ch);
  // Before pairing there is no partner, and the channel waits in pc.channels until pair announces
  // it.
  if (auto partner = pc.partner.lock()) {
    after.keep.emplace_back(partner);
    announce(core, *partner, after);
  }
  co_return std::shared_ptr<DataChannel>(ch);
}

asio::awaitable<Result<SessionDescription>> FakePeerConnection::create_offer() {
  std::lock_guard lock(core_->world->mu);
  auto& pc = *core_;
  if (auto e = pc.world->begin(Op::CreateOffer)) co_return std::move(*e);
  if (pc.closed) co_return closed_error();
  // The version starts at 1 and rises before use, so the first description made carries 2.
  ++pc.session_version;
  co_return SessionDescription{SdpType::Offer, build_sdp(pc, true, pc.world->settings.max_message_size)};
}

asio::awaitable<Result<SessionDescription>> FakePeerConnection::create_answer() {
  std::lock_guard lock(core_->world->mu);
  auto& pc = *core_;
  if (auto e = pc.world->begin(Op::CreateAnswer)) co_return std::move(*e);
  if (pc.closed) co_return closed_error();
  // An answer needs a pending remote offer, so set_remote_description has to come first.
  if (pc.signaling != Signaling::HaveRemoteOffer) {
    co_return Error(fmt::format("cannot create an answer: no remote offer is pending (signaling state {})",
                                signaling_name(pc.signaling)));
  }
  ++pc.session_version;
  co_return SessionDescription{SdpType::Answer, build_sdp(pc, false, pc.world->settings.max_message_size)};
}

namespace {

// Under the lock: hands a local answer to the connection whose offer it answers,
// as signalling would.
void deliver_answer(World& world, PcCore& answerer, After& after) {
  for (auto& weak : world.cores) {
    auto offerer = weak.lock();
    if (!offerer || offerer.get() == &answerer) continue;
    after.keep.emplace_back(offerer);
    // Selects the connection whose offer the answerer was given, provided that the offer is still
    // pending.
    if (offerer->closed || offerer->fingerprint != answerer.remote_fingerprint ||
        offerer->signaling != Signaling::HaveLocalOffer) {
      continue;
    }
    // Written directly into the offerer's state: set_remote_description would lock the mutex
    // again, be counted as a call and could use up a planned failure.
    offerer->remote = SessionDescription{SdpType::Answer, answerer.local->sdp};
    offerer->remote_fingerprint = answerer.fingerprint;
    offerer->signaling = Signaling::Stable;
    start_ice(world, *offerer, offerer, after);
    return;
  }
}

}  // namespace

asio::awaitable<Status> FakePeerConnection::set_local_description(SessionDescription description) {
  // Host candidates are worked out before the lock: the filter is the caller's code.
  std::vector<boost::asio::ip::address> addresses;
  {
    std::lock_guard lock(core_->world->mu);
    addresses = core_->world->settings.local_addresses;
  }
  std::vector<IceCandidate> candidates;
  // Relay-only connections produce no host candidates; they report just the end of gathering.
  if (core_->configuration.ice_transport_policy == IceTransportPolicy::All) {
    for (const auto& address : addresses) {
      if (core_->options.candidate_ip_filter && !core_->options.candidate_ip_filter(address)) continue;
      // Counts accepted candidates, so an address refused by the filter leaves no gap in the
      // numbering.
      uint32_t n = static_cast<uint32_t>(candidates.size());
      // Type preference 126 for host candidates, falling local preference, component 1 as 256 - 1.
      // The first candidate gets 2130706431 and the second 2130706175.
      uint32_t priority = (126u << 24) | ((65535u - n) << 8) | 255u;
      // With multicast DNS on, a random ".local" name takes the place of the address, so the
      // address does not show in the candidate.
      std::string host = core_->options.multicast_dns ? random_mdns_name() : address.to_string();
      candidates.push_back(IceCandidate{fmt::format("{} 1 UDP {} {} {} typ host", n + 1, priority, host, core_->port),
                                        "0", 0});
    }
  }

  After after;
  std::lock_guard lock(core_->world->mu);
  auto& pc = *core_;
  if (auto e = pc.world->begin(Op::SetLocalDescription)) co_return std::move(*e);
  if (pc.closed) co_return closed_error();
  // Refusals leave before the description is stored, so a failed call changes neither the
  // descriptions nor the signaling state.
  switch (description.type) {
    case SdpType::Offer:
      if (pc.signaling == Signaling::HaveRemoteOffer) {
        co_return Error("local offer refused: a remote offer is pending (signaling state have-remote-offer)");
      }
      pc.signaling = Signaling::HaveLocalOffer;
      break;
    case SdpType::Answer:
    case SdpType::Pranswer:
      if (pc.signaling != Signaling::HaveRemoteOffer) {
        co_return Error(fmt::format("local answer refused: no remote offer is pending (signaling state {})",
                                    signaling_name(pc.signaling)));
      }
      pc.signaling = Signaling::Stable;
      break;
    case SdpType::Rollback: co_return Error("rollback is not supported by the in-memory stack");
  }
  pc.local = std::move(description);
  if (!pc.gathered) {
    pc.gathered = true;
    for (auto& c : candidates) {
      Event ev;
      ev.kind = Event::Kind::Candidate;
      ev.candidate = std::move(c);
      post(pc.events, std::move(ev), after);
    }
    // An event without a candidate follows the last one and tells the handler that gathering is
    // complete.
    Event done;
    done.kind = Event::Kind::Candidate;
    post(pc.events, std::move(done), after);
  }
  start_ice(*pc.world, pc, core_, after);
  // For an answer, start_ice has just found the offerer without a remote description and left this
  // side Connecting. Delivering the answer completes the offerer, whose own start_ice then finds
  // this connection and pairs the two.
  if (pc.local->type != SdpType::Offer && pc.world->settings.deliver_answers) deliver_answer(*pc.world, pc, after);
  co_return ok();
}

asio::awaitable<Status> FakePeerConnection::set_remote_description(SessionDescription description) {
  After after;
  std::lock_guard lock(core_->world->mu);
  auto& pc = *core_;
  if (auto e = pc.world->begin(Op::SetRemoteDescription)) co_return std::move(*e);
  if (pc.closed) co_return closed_error();
  if (description.sdp.rfind("v=0", 0) != 0) co_return Error("remote description is not SDP: it does not begin with v=0");
  // Required because pairing compares fingerprints; a description without one could never be
  // matched. The check stands before any state change.
  auto fingerprint = sdp_attribute(description.sdp, "fingerprint");
  if (!fingerprint || fingerprint->empty()) co_return Error("remote description carries no DTLS fingerprint");
  switch (description.type) {
    case SdpType::Offer:
      if (pc.signaling == Signaling::HaveLocalOffer) {
        co_return Error("remote offer refused: a local offer is pending (signaling state have-local-offer)");
      }
      pc.signaling = Signaling::HaveRemoteOffer;
      break;
    case SdpType::Answer:
    case SdpType::Pranswer:
      if (pc.signaling != Signaling::HaveLocalOffer) {
        co_return Error(fmt::format("remote answer refused: no local offer is pending (signaling state {})",
                                    signaling_name(pc.signaling)));
      }
      pc.signaling = Signaling::Stable;
      break;
    case SdpType::Rollback: co_return Error("rollback is not supported by the in-memory stack");
  }
  pc.remote = std::move(description);
  pc.remote_fingerprint = std::move(*fingerprint);
  start_ice(*pc.world, pc, core_, after);
  co_return ok();
}

asio::awaitable<Status> FakePeerConnection::add_ice_candidate(std::string candidate, uint16_t sdp_mline_index) {
  std::lock_guard lock(core_->world->mu);
  auto& pc = *core_;
  if (auto e = pc.world->begin(Op::AddIceCandidate)) co_return std::move(*e);
  if (pc.closed) co_return closed_error();
  // Candidates are accepted after the remote description, so a caller that receives them earlier
  // has to keep them back.
  if (!pc.remote) co_return Error("remote candidate refused: the remote description is not set");
  // build_sdp writes a single media section, so 0 is the one valid index.
  if (sdp_mline_index != 0) co_return Error(fmt::format("remote candidate refused: no media line {}", sdp_mline_index));
  if (candidate.rfind("candidate:", 0) != 0) co_return Error("remote candidate refused: not a candidate attribute");
  // Recorded for inspection only; pairing does not depend on candidates.
  pc.remote_candidates.push_back(std::move(candidate));
  co_return ok();
}

asio::awaitable<Status> FakePeerConnection::close() {
  After after;
  std::lock_guard lock(core_->world->mu);
  // A planned failure leaves the connection open, and the destructor still ends it towards its
  // peer.
  if (auto e = core_->world->begin(Op::Close)) co_return std::move(*e);
  // Closing again succeeds and queues no second Closed event.
  if (!core_->closed) close_pc(*core_->world, *core_, true, after);
  co_return ok();
}

// Read without the lock, like fingerprint and ufrag below, since all three are set before the
// connection is handed out and stay the same.
size_t FakePeerConnection::index() const { return core_->index; }

PeerConnectionState FakePeerConnection::state() const {
  std::lock_guard lock(core_->world->mu);
  return core_->state;
}

bool FakePeerConnection::closed() const {
  std::lock_guard lock(core_->world->mu);
  return core_->closed;
}

std::string FakePeerConnection::fingerprint() const { return core_->fingerprint; }

std::string FakePeerConnection::ice_ufrag() const { return core_->ufrag; }

std::optional<SessionDescription> FakePeerConnection::local_description() const {
  std::lock_guard lock(core_->world->mu);
  return core_->local;
}

std::optional<SessionDescription> FakePeerConnection::remote_description() const {
  std::lock_guard lock(core_->world->mu);
  return core_->remote;
}

std::vector<std::shared_ptr<FakeDataChannel>> FakePeerConnection::data_channels() const {
  std::lock_guard lock(core_->world->mu);
  return core_->channels;
}

std::vector<std::string> FakePeerConnection::remote_candidates() const {
  std::lock_guard lock(core_->world->mu);
  return core_->remote_candidates;
}

std::shared_ptr<FakePeerConnection> FakePeerConnection::remote_peer() const {
  std::shared_ptr<PcCore> partner;  // released after the unlock
  std::lock_guard lock(core_->world->mu);
  partner = core_->partner.lock();
  return partner ? partner->self.lock() : nullptr;
}

void FakePeerConnection::push_state(PeerConnectionState state) {
  After after;
  std::lock_guard lock(core_->world->mu);
  // Changes the state and queues its event, nothing more: pairing, channels and the closed flag
  // stay as they are, even for Closed.
  set_state(*core_, state, after);
}

void FakePeerConnection::emit_candidate(std::optional<IceCandidate> candidate) {
  After after;
  std::lock_guard lock(core_->world->mu);
  Event ev;
  ev.kind = Event::Kind::Candidate;
  // An empty candidate reports the end of gathering, as set_local_description does.
  ev.candidate = std::move(candidate);
  post(core_->events, std::move(ev), after);
}

// Makes both ends of a channel as if the remote side had created it, and returns the remote end;
// null if this connection is closed. Unlike announce, it also works before pairing.
std::shared_ptr<FakeDataChannel> FakePeerConnection::open_remote_channel(std::string label, DataChannelInit init) {
  After after;
  std::lock_guard lock(core_->world->mu);
  auto& pc = *core_;
  if (pc.closed) return nullptr;
  auto partner = pc.partner.lock();
  std::shared_ptr<ChannelCore> remote_core;
  std::shared_ptr<FakeDataChannel> remote;
  if (partner) {
    after.keep.emplace_back(partner);
    // Marked as not announced by the remote, because the partner plays the creator; its data
    // channel handler therefore gets no event.
    remote_core = new_channel_core(pc.world, partner->events, label, init, partner->options.detach_data_channels, false);
    remote = new_channel(remote_core);
    partner->channels.push_back(remote);
  } else {
    // No peer: the remote end belongs to no connection; its open handler runs
    // on this connection's executor.
    remote_core = new_channel_core(pc.world, nullptr, label, init, true, false);
    // No connection holds this end, so the caller's pointer keeps it alive; once it is released,
    // the destructor closes the channel on both sides.
    remote_core->own_events = std::make_shared<EventQueue>();
    remote_core->own_events->world = pc.world;
    remote_core->own_events->executor = pc.events->executor;
    remote = new_channel(remote_core);
    after.keep.emplace_back(remote);
  }
  auto local_core = new_channel_core(pc.world, pc.events, std::move(label), std::move(init),
                                     pc.options.detach_data_channels, true);
  auto local = new_channel(local_core);
  link(*remote_core, remote_core, *local_core, local_core);
  pc.channels.push_back(local);
  Event ev;
  ev.kind = Event::Kind::Channel;
  ev.channel = local;
  // Queued before the ends open, so this connection hears of the channel first.
  post(pc.events, std::move(ev), after);
  open_channel(*remote_core, after);
  open_channel(*local_core, after);
  return remote;
}

// ---------------------------------------------------------------------------
// Data channels

namespace {

// Message access to a channel core. It shares the core with the FakeDataChannel, so it stays
// usable after that object is gone, when reads give 0 and writes fail. Both operations loop: check
// under the lock, register a Wake, wait without the lock, check again.
class FakeRawChannel final : public RawChannel {
 public:
  explicit FakeRawChannel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}

  asio::awaitable<Result<size_t>> read(std::span<uint8_t> buffer) override {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<Wake> wake;
      {
        std::vector<uint8_t> message;  // released after the unlock
        std::lock_guard lock(core_->world->mu);
        auto& c = *core_;
        if (c.local_closed) co_return size_t{0};
        if (!c.inbox.empty()) {
          message = std::move(c.inbox.front());
          c.inbox.pop_front();
          // The message has already left the queue, so it is lost to later reads: a 10-byte
          // message read into 4 bytes gives this error, and the next read starts with the message
          // after it.
          if (message.size() > buffer.size()) {
            co_return Error(fmt::format("data channel message of {} bytes is too long for the read buffer of {} bytes",
                                        message.size(), buffer.size()));
          }
          // An empty vector may have a null data pointer, which memcpy must not be given even for
          // zero bytes.
          if (!message.empty()) std::memcpy(buffer.data(), message.data(), message.size());
          co_return message.size();
        }
        // Tested after the inbox, so messages that arrived before the remote close are still
        // delivered.
        if (c.closed) co_return size_t{0};
        wake = std::make_shared<Wake>(executor, 1);
        // Registered under the same lock as the inbox check, so a message arriving right
        // afterwards already finds this Wake.
        c.readers.push_back(wake);
      }
      auto result = co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(result)) {
        std::lock_guard lock(core_->world->mu);
        // A cancelled wait leaves its Wake in the list; after a normal wake-up wake_all has
        // emptied the list already.
        std::erase(core_->readers, wake);
        co_return Error("data channel read cancelled");
      }
    }
  }

  asio::awaitable<Status> write(std::span<const uint8_t> message) override {
    auto executor = co_await asio::this_coro::executor;
    // Copied before the first wait, so a held write does not depend on the caller's buffer.
    std::vector<uint8_t> bytes(message.begin(), message.end());
    bool counted = false;
    for (;;) {
      std::shared_ptr<Wake> wake;
      {
        After after;
        std::lock_guard lock(core_->world->mu);
        auto& c = *core_;
        auto& world = *c.world;
        // A held write passes through the loop again after waking, but counts as one call.
        if (!counted) {
          ++world.calls[Op::ChannelWrite];
          counted = true;
        }
        if (c.closed) co_return Error("data channel is closed");
        if (!c.opened) co_return Error("data channel is not open");
        if (bytes.size() > world.settings.max_message_size) {
          co_return Error(fmt::format("data channel message of {} bytes is over the limit of {} bytes", bytes.size(),
                                      world.settings.max_message_size));
        }
        // At 0 the write waits; release_writes or a close wakes it, and the checks above then run
        // again, so a write held when the channel closes ends with the closed error.
        if (c.hold_after && *c.hold_after == 0) {
          wake = std::make_shared<Wake>(executor, 1);
          c.writers.push_back(wake);
          ++c.held;
        } else {
          // A write let through uses up one place here even if a planned failure stops it below.
          if (c.hold_after) --*c.hold_after;
          // Taken directly and not by World::begin, which would count the call a second time.
          auto& planned = world.failures[Op::ChannelWrite];
          if (!planned.empty()) {
            Error e = std::move(planned.front());
            planned.pop_front();
            co_return e;
          }
          if (c.fail_after) {
            // With fail_write(1, e) the first write lowers the number to 0 and succeeds, the
            // second returns e and clears the plan, and the third succeeds.
            if (*c.fail_after == 0) {
              c.fail_after.reset();
              Error e = std::move(*c.fail_error);
              c.fail_error.reset();
              co_return e;
            }
            --*c.fail_after;
          }
          if (auto peer = c.peer.lock()) {
            after.keep.emplace_back(peer);
            if (!peer->local_closed) {
              // The peer gets a copy because the original moves into written below.
              peer->inbox.push_back(bytes);
              wake_all(peer->readers, after);
            }
          }
          c.written.push_back(std::move(bytes));
          co_return ok();
        }
      }
      auto result = co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
      {
        std::lock_guard lock(core_->world->mu);
        // Done before the result is examined, so held drops for a cancelled write as well as for a
        // released one.
        --core_->held;
        std::erase(core_->writers, wake);
      }
      if (std::get<0>(result)) co_return Error("data channel write cancelled");
    }
  }

 private:
  std::shared_ptr<ChannelCore> core_;
};

}  // namespace

FakeDataChannel::FakeDataChannel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}

FakeDataChannel::~FakeDataChannel() {
  After after;
  std::lock_guard lock(core_->world->mu);
  // Dropping the last reference counts as a close: waiting readers and writers of both ends wake
  // up, and raw channels that remain see the end.
  close_channel(*core_, after);
}

std::string FakeDataChannel::label() const { return core_->label; }
bool FakeDataChannel::ordered() const { return core_->init.ordered; }
std::optional<uint16_t> FakeDataChannel::max_retransmits() const { return core_->init.max_retransmits; }
std::optional<uint16_t> FakeDataChannel::max_packet_lifetime_ms() const { return core_->init.max_packet_lifetime_ms; }
DataChannelInit FakeDataChannel::init() const { return core_->init; }
bool FakeDataChannel::announced_by_remote() const { return core_->remote_originated; }

void FakeDataChannel::on_open(std::function<asio::awaitable<void>()> handler) {
  After after;
  std::lock_guard lock(core_->world->mu);
  auto& c = *core_;
  // A closed channel will not open, so the handler is only taken over for release after the
  // unlock.
  if (c.closed) {
    after.keep.emplace_back(std::move(handler));
    return;
  }
  // A handler set after the opening is queued at once and not called from here, so it runs on the
  // queue like the others.
  if (c.opened) {
    Event ev;
    ev.kind = Event::Kind::Open;
    ev.open = std::move(handler);
    post(queue_of(c), std::move(ev), after);
    return;
  }
  // Before the opening there is a single place for a handler, and a new one replaces the old.
  after.keep.emplace_back(std::move(c.open_handler));
  c.open_handler = std::move(handler);
}

asio::awaitable<Status> FakeDataChannel::close() {
  After after;
  std::lock_guard lock(core_->world->mu);
  // With a planned failure the channel stays open.
  if (auto e = core_->world->begin(Op::ChannelClose)) co_return std::move(*e);
  close_channel(*core_, after);
  co_return ok();
}

Result<std::shared_ptr<RawChannel>> FakeDataChannel::detach() {
  std::lock_guard lock(core_->world->mu);
  if (auto e = core_->world->begin(Op::Detach)) return std::move(*e);
  if (!core_->detach_enabled) return Error("data channel detaching is not enabled in the setting options");
  if (!core_->opened) return Error("data channel cannot be detached before it opens");
  // Each call gives a new object on the same core, so several raw channels share one inbox and a
  // message goes to one of them.
  return std::shared_ptr<RawChannel>(std::make_shared<FakeRawChannel>(core_));
}

bool FakeDataChannel::is_open() const {
  std::lock_guard lock(core_->world->mu);
  return core_->opened && !core_->closed;
}

bool FakeDataChannel::is_closed() const {
  std::lock_guard lock(core_->world->mu);
  return core_->closed;
}

std::shared_ptr<FakeDataChannel> FakeDataChannel::remote_end() const {
  std::shared_ptr<ChannelCore> peer;  // released after the unlock
  std::lock_guard lock(core_->world->mu);
  peer = core_->peer.lock();
  return peer ? peer->self.lock() : nullptr;
}

std::vector<std::vector<uint8_t>> FakeDataChannel::written() const {
  std::lock_guard lock(core_->world->mu);
  return core_->written;
}

size_t FakeDataChannel::unread() const {
  std::lock_guard lock(core_->world->mu);
  return core_->inbox.size();
}

size_t FakeDataChannel::held_writes() const {
  std::lock_guard lock(core_->world->mu);
  return core_->held;
}

void FakeDataChannel::fail_write(size_t after, Error error) {
  std::lock_guard lock(core_->world->mu);
  // Replaces an earlier plan that has not struck yet; 0 makes the very next write that gets this
  // far fail.
  core_->fail_after = after;
  core_->fail_error = std::move(error);
}

void FakeDataChannel::hold_writes(size_t after) {
  std::lock_guard lock(core_->world->mu);
  // The number of writes let through before the rest wait: hold_writes(2) passes two and holds the
  // third. Writers already waiting are not woken by a new number.
  core_->hold_after = after;
}

void FakeDataChannel::release_writes() {
  After after;
  std::lock_guard lock(core_->world->mu);
  // Removed before the wake-ups go out, so the woken writers find no limit and complete.
  core_->hold_after.reset();
  wake_all(core_->writers, after);
}

void FakeDataChannel::inject_message(std::vector<uint8_t> message) {
  After after;
  std::lock_guard lock(core_->world->mu);
  // Bypasses the remote end and the size limit, so it works on an unlinked channel and with
  // oversized messages; after a local close the message is dropped.
  if (core_->local_closed) return;
  core_->inbox.push_back(std::move(message));
  wake_all(core_->readers, after);
}

void FakeDataChannel::inject_reset() {
  After after;
  std::lock_guard lock(core_->world->mu);
  auto& c = *core_;
  // Ends this side alone. The remote end is not told, so its writes still succeed, and messages in
  // this inbox can be read before read gives 0.
  c.closed = true;
  if (c.open_handler) after.keep.emplace_back(std::move(c.open_handler));
  c.open_handler = nullptr;
  wake_all(c.readers, after);
  wake_all(c.writers, after);
}

}  // namespace pvk_common::webrtc::fake
