// The WebRTC stack of our own: ICE by libnice, DTLS 1.2 by OpenSSL over memory
// BIOs, SCTP by usrsctp, data channels (RFC 8831/8832) here.
//
// Threads: one GLib thread of the process owns every ICE agent, DTLS session
// and SCTP socket; usrsctp runs without threads of its own, its timers driven
// by a tick on that thread. Callers post work there; what the connection
// reports goes to its event queue, which runs the handlers one after another
// as tasks on the connection's executor. Nothing calls into usrsctp from one of
// its own callbacks: such work is posted and runs later.
//
// Data path: a datagram from libnice is DTLS (first byte 20-63, RFC 7983; STUN
// stays inside libnice) and goes through the session's read BIO; what it
// decrypts goes to usrsctp, whose messages (rebuilt from their pieces, bounded
// by our maximum message size) go to the channel's readers. A written message
// waits in its channel's queue until usrsctp takes it; each SCTP packet usrsctp
// sends becomes one DTLS record and one datagram.
//
// DTLS: a fresh ECDSA P-256 certificate per connection whose SHA-256 is the
// advertised fingerprint; the peer's certificate is checked against the remote
// description's fingerprint during the handshake, before any SCTP byte; a
// mismatch ends the connection as "failed". close() resets the channels'
// streams and sends the DTLS close alert; a peer's alert closes us too.
//
// Congestion control off: usrsctp has no module without it, so the association
// starts with a window as large as the receive buffer (no burst limit), and
// whenever a loss reaction has shrunk the window, the tick puts it back.
//
// The layers each have their file: the GLib thread (glib_loop.cpp), ICE
// (ice.cpp), DTLS and certificates (dtls.cpp), the SCTP association
// (sctp_association.cpp), the channels and the connection's events
// (channels.cpp), the public objects (native_stack.cpp). This header declares
// what they share.
#pragma once

#include <nice/agent.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <usrsctp.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "libs/pvk_common/webrtc/async.h"
#include "libs/pvk_common/webrtc/native/dcep.h"
#include "libs/pvk_common/webrtc/native/native_stack.h"
#include "libs/pvk_common/webrtc/native/sdp.h"
#include "libs/pvk_common/webrtc/webrtc_stream.h"

namespace pvk_common::webrtc::native {

namespace asio = boost::asio;

}  // namespace pvk_common::webrtc::native

namespace pvk_common::webrtc::native::internal {

inline constexpr std::string_view kTarget = "pvk_common::webrtc";

// The largest message we take, advertised as a=max-message-size: the stream's
// read window. A larger one reaches the reader as an error, never cut short.
inline constexpr uint64_t kMaxMessageSize = kReadWindow;
// Received messages a channel holds for its reader. Past the high mark nothing
// more is taken from SCTP, so the association's receive window closes and holds
// the peer back, until the reader has brought the queue under the low mark.
// Each message counts with its bookkeeping, so tiny messages are bounded too.
inline constexpr size_t kRecvHighWater = 1024 * 1024;
inline constexpr size_t kRecvLowWater = 256 * 1024;
inline constexpr size_t kMessageOverhead = 64;
// What the labels and protocols of the channels a peer has open may hold.
inline constexpr size_t kPeerOpenBudget = 1024 * 1024;
// A writer waits while more than this is queued on a channel, until the queue
// has drained below the low mark.
inline constexpr size_t kSendHighWater = 4 * 1024 * 1024;
inline constexpr size_t kSendLowWater = 1024 * 1024;
// Binding requests per candidate pair when the options leave it unset.
inline constexpr uint16_t kDefaultMaxBindingRequests = 7;
inline constexpr uint16_t kSctpPort = 5000;
inline constexpr uint16_t kSctpStreams = 1024;
// SCTP's socket buffers: the receive buffer is the window the peer may fill.
inline constexpr int kSctpBuffer = 2 * 1024 * 1024;
// UDP socket buffers of the ICE sockets: without them a burst overruns the
// kernel's default and datagrams are dropped.
inline constexpr int kUdpBuffer = 4 * 1024 * 1024;
// SCTP packets fit one DTLS record in a datagram under the common path MTU.
inline constexpr uint32_t kSctpMtu = 1200;
inline constexpr long kDtlsMtu = 1200;
inline constexpr unsigned kTickMs = 10;
// The socket option that picks an association's congestion-control module:
// usrsctp handles it, its public header leaves the name out.
inline constexpr int kSctpPluggableCc = 0x00001202;
inline constexpr int64_t kHandshakeLimitUs = 30 * 1000 * 1000;
// Consent to send (RFC 7675) expires when nothing authenticated has come from
// the peer for this long. SCTP heartbeats every few seconds keep a quiet but
// living association heard.
inline constexpr int64_t kConsentLimitUs = 30 * 1000 * 1000;
inline constexpr uint32_t kHeartbeatMs = 5000;
// How long close() waits for its work on the GLib thread.
inline constexpr uint64_t kCloseWaitMs = 2000;
// How long a graceful close waits for the peer to reset its side of each
// channel before the transport goes.
inline constexpr uint64_t kResetWaitMs = 500;

// Payload protocol identifiers (RFC 8831).
inline constexpr uint32_t kPpidControl = 50;
inline constexpr uint32_t kPpidString = 51;
inline constexpr uint32_t kPpidStringPartial = 52;
inline constexpr uint32_t kPpidBinary = 53;
inline constexpr uint32_t kPpidBinaryPartial = 54;
inline constexpr uint32_t kPpidStringEmpty = 56;
inline constexpr uint32_t kPpidBinaryEmpty = 57;

// ---- one-shot results handed over between threads ----

template <class T>
struct OneShot : detail::WaitCore {
  std::optional<T> value;
};

template <class T>
void fulfil(const std::shared_ptr<OneShot<T>>& shot, T value) {
  std::deque<detail::Waiter> woken;
  {
    std::lock_guard lock(shot->mu);
    if (shot->value) return;
    shot->value = std::move(value);
    woken = shot->take_all_locked();
  }
  detail::WaitCore::complete_all(std::move(woken));
}

template <class T>
asio::awaitable<T> take(std::shared_ptr<OneShot<T>> shot) {
  auto waiting = detail::wait_on(shot, [&] { return shot->value.has_value(); });
  co_await std::move(waiting);
  std::lock_guard lock(shot->mu);
  co_return std::move(*shot->value);
}

// Wakes every waiter of `core` (each rechecks its own condition).
inline void wake_all(detail::WaitCore& core) {
  std::deque<detail::Waiter> woken;
  {
    std::lock_guard lock(core.mu);
    woken = core.take_all_locked();
  }
  detail::WaitCore::complete_all(std::move(woken));
}

// ---- the GLib thread (glib_loop.cpp) ----

// The SCTP packets usrsctp sends (dtls.cpp).
int conn_output(void* addr, void* buffer, size_t length, uint8_t tos, uint8_t set_df);

// The GLib main loop thread, usrsctp and the DTLS context: once per process,
// never torn down (the thread runs until the process ends).
class Loop {
 public:
  static Result<Loop*> instance();

  // Runs `job` on the loop thread, always later (never inline).
  void post(std::function<void()> job);

  // Runs `job` on the loop thread `delay_ms` from now.
  void post_after(unsigned delay_ms, std::function<void()> job);

  // Runs `job` on the loop thread and waits for it (never call on the loop).
  template <class F>
  auto run(F job) -> decltype(job()) {
    using R = decltype(job());
    std::promise<R> promise;
    auto done = promise.get_future();
    post([&] { promise.set_value(job()); });
    return done.get();
  }

  GMainContext* context() const { return context_; }
  SSL_CTX* ssl_ctx() const { return ssl_ctx_; }
  int ssl_index() const { return ssl_index_; }

 private:
  Loop();

  static int verify(int, X509_STORE_CTX*);

  // Runs `job` once when `source` fires; takes the source.
  void attach(GSource* source, std::function<void()> job);

  static SSL_CTX* make_ssl_ctx();

  // usrsctp without threads: with them it opens raw SCTP sockets of its own.
  static void start_sctp();

  GMainContext* context_;
  GMainLoop* loop_;
  SSL_CTX* ssl_ctx_ = nullptr;
  int ssl_index_ = -1;
};

// ---- certificates (dtls.cpp) ----

struct Certificate {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::string fingerprint;  // SHA-256 of the DER, "AB:CD:..."
  Certificate() = default;
  Certificate(Certificate&& o) noexcept
      : cert(std::exchange(o.cert, nullptr)), key(std::exchange(o.key, nullptr)), fingerprint(std::move(o.fingerprint)) {}
  Certificate& operator=(Certificate&&) = delete;
  ~Certificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

Result<Certificate> generate_certificate();

// ---- the objects ----

struct PcCore;

// A received message, in the buffer usrsctp allocated for it.
struct Message {
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> data;
  size_t size = 0;
  // Over kMaxMessageSize: only its size is kept, and the read that meets it fails.
  bool too_large = false;

  size_t charge() const { return (too_large ? 0 : size) + kMessageOverhead; }
};

struct Outgoing {
  std::vector<uint8_t> bytes;
  uint32_t ppid = kPpidBinary;
};

using Task = std::function<asio::awaitable<void>()>;

// One data channel. `mu` (of WaitCore) guards the state below it; readers,
// writers and close() wait on it.
struct ChannelCore : detail::WaitCore {
  ChannelCore(std::weak_ptr<PcCore> owner, bool detach, ChannelOpen params, bool is_local)
      : pc(std::move(owner)), detachable(detach), open(std::move(params)), local(is_local) {}

  const std::weak_ptr<PcCore> pc;
  const bool detachable;
  const ChannelOpen open;
  const bool local;  // opened by this side

  // Guarded by mu.
  bool opened = false;
  bool open_queued = false;
  bool open_dispatched = false;
  Task open_handler;
  bool ended = false;  // no more reads or writes: closed here, reset by the peer, or the connection ended
  bool send_blocked = false;
  std::deque<Message> messages;
  size_t received_bytes = 0;  // what `messages` holds, as Message::charge counts it
  bool receive_paused = false;  // over the high mark: SCTP is not read until the reader makes room
  std::deque<Outgoing> outgoing;
  size_t queued_bytes = 0;

  // With mu held: takes the next message off the queue; true when that
  // brought a paused queue under its low mark (the connection may read again).
  bool pop_message_locked(Message& out);
  // With mu held: no more reads or writes; what was received is dropped unless
  // `keep_received` (the reader still gets it). True when the queue had paused
  // the connection's reading.
  bool end_locked(bool keep_received);

  // On the GLib thread only.
  int sid = -1;
  bool acked = false;  // the peer acknowledged our open (or opened it itself)
  bool reset_out = false;
  bool reset_in = false;
};

// A message arriving in pieces on one stream; past kMaxMessageSize only its
// size is counted.
struct Assembly {
  Message message;
  uint32_t ppid = 0;
  uint32_t tsn = 0;  // the first TSN of the message: each piece carries it
  size_t total = 0;
};

// What the GLib thread frees when the connection goes.
struct Wire {
  uint32_t id = 0;
  NiceAgent* agent = nullptr;
  guint stream = 0;
  SSL* ssl = nullptr;  // owns its BIOs
  struct socket* sock = nullptr;
  bool address_registered = false;
};

// The connections by id and the one of an id (glib_loop.cpp).
std::unordered_map<uint32_t, std::weak_ptr<PcCore>>& registry();
std::shared_ptr<PcCore> find(uint32_t id);

// The connections not yet released.
struct LiveWires {
  std::mutex mu;
  std::condition_variable cv;
  size_t count = 0;
  static LiveWires& get() {
    static auto* live = new LiveWires();
    return *live;
  }
  void add() {
    std::lock_guard lock(mu);
    ++count;
  }
  void remove() {
    {
      std::lock_guard lock(mu);
      --count;
    }
    cv.notify_all();
  }
};

// The lossy path of the tests (dtls.cpp).
extern std::atomic<uint32_t> path_loss_ppm;
extern std::atomic<uint32_t> path_delay_ms;

// Frees what a connection held, on the GLib thread (glib_loop.cpp).
void release_wire(Wire* wire);

// One peer connection.
struct PcCore : std::enable_shared_from_this<PcCore> {
  PcCore(asio::any_io_executor executor, Loop* glib, SettingOptions opts, Certificate certificate, bool cc)
      : ex(std::move(executor)), loop(glib), options(std::move(opts)), cert(std::move(certificate)),
        congestion_control(cc) {}

  ~PcCore() {
    Wire* w = wire;
    if (w) loop->post([w] { release_wire(w); });
  }

  const asio::any_io_executor ex;
  Loop* const loop;
  const SettingOptions options;
  const Certificate cert;
  const bool congestion_control;
  IceTransportPolicy policy = IceTransportPolicy::All;
  Wire* wire = nullptr;  // set once at construction; freed on the GLib thread
  uint32_t id = 0;
  std::string ice_ufrag, ice_pwd;
  uint64_t session_id = 0;
  std::atomic<uint64_t> remote_max_message{65536};
  std::atomic<bool> flush_posted{false};
  std::atomic<bool> socket_event_posted{false};
  // Fulfilled on the GLib thread once no channel waits for a reset of either
  // side; made afresh there when a close begins (close_peer reads it after that).
  std::shared_ptr<OneShot<bool>> all_reset = std::make_shared<OneShot<bool>>();

  std::mutex mu;
  // Guarded by mu.
  PeerConnection::CandidateHandler candidate_handler;
  PeerConnection::DataChannelHandler channel_handler;
  PeerConnection::StateHandler state_handler;
  std::deque<Task> events;
  bool pumping = false;
  std::vector<std::shared_ptr<ChannelCore>> channels;
  std::optional<RemoteDescription> remote;
  std::optional<SdpType> local_type;
  Setup local_setup = Setup::ActPass;
  std::string local_mid = "0";
  std::optional<std::string> peer_pem;
  bool failed = false;
  bool closing = false;
  bool closed = false;
  PeerConnectionState reported = PeerConnectionState::New;
  std::shared_ptr<OneShot<bool>> close_done = std::make_shared<OneShot<bool>>();

  // On the GLib thread only.
  bool g_gathering = false;
  bool g_ice_connected = false;
  bool g_dtls_client = false;
  bool g_handshake_started = false;
  bool g_handshake_done = false;
  bool g_cert_matched = false;
  bool g_stopped = false;  // nothing more is sent or taken
  int64_t g_handshake_deadline = 0;
  int64_t g_last_heard = 0;  // when the last record the peer sent was decrypted
  BIO* g_rbio = nullptr;
  bool g_assoc_up = false;
  uint16_t g_remote_port = kSctpPort;
  int g_next_sid = -1;
  bool g_unannounced = false;  // a local channel waits for room to send its open message
  uint32_t g_cwnd_target = 0;
  std::unordered_map<uint16_t, std::shared_ptr<ChannelCore>> g_by_sid;
  std::unordered_map<uint16_t, Assembly> g_assembly;
  size_t g_peer_open_bytes = 0;
  std::unordered_set<uint16_t> g_peer_reset_pending;  // streams of forgotten channels the peer has not reset  // labels and protocols of the channels the peer opened that we hold
  std::vector<uint16_t> g_resets;  // outgoing resets waiting for a free moment

  // ---- events ----

  void post_event(Task task);

  static asio::awaitable<void> pump(std::shared_ptr<PcCore> self);

  // With mu held: queues the state for the state handler unless it is the one
  // reported last. After "closed" the handlers are released: nothing follows.
  void report_state_locked(PeerConnectionState state, std::vector<Task>& out);

  // A copy of one of the handlers.
  template <class H>
  H handler(H PcCore::*which) {
    std::lock_guard lock(mu);
    return this->*which;
  }

  // Lets go of the handlers (outside mu: releasing one may release much).
  void release_handlers();

  void post_all(std::vector<Task> tasks);

  void report(PeerConnectionState state);

  // Ends every channel: reads give 0 (after what is queued), writes fail.
  void end_channels();

  // From any thread: the connection failed. Reports "failed" and stops the
  // transport.
  void fail(std::string why);

  Task open_task(std::shared_ptr<ChannelCore> ch);
  Task data_channel_event(std::shared_ptr<ChannelCore> ch);
  Task candidate_event(std::optional<IceCandidate> candidate);

  // Marks `ch` open and queues its open handler.
  void channel_open(const std::shared_ptr<ChannelCore>& ch);

  void request_flush();

  // Has the GLib thread serve the SCTP socket: read what it holds (while the
  // channels have room) and write what waits. usrsctp's upcall and a reader
  // that made room both ask for it.
  void request_socket_event();

  // ---- on the GLib thread ----

  void g_on_candidate(NiceCandidate* candidate);
  void g_on_gathering_done();
  void g_on_component_state(guint state);
  void g_on_datagram(const uint8_t* data, size_t n);
  void g_maybe_start_dtls();
  void g_handshake();
  bool g_check_certificate(X509* cert);
  void g_read_records();
  void g_dtls_send(const void* data, size_t n);
  void g_start_sctp();
  void g_socket_event();
  void g_drain();
  bool g_receive_paused();
  bool g_receive(uint16_t sid, uint32_t tsn, uint32_t ppid, Message piece, bool end);
  bool g_deliver(uint16_t sid, uint32_t ppid, Message message);
  void g_notification(const uint8_t* data, size_t n);
  void g_association_up();
  void g_open_local_channels();
  void g_control(uint16_t sid, Message message);
  bool g_send(uint16_t sid, uint32_t ppid, const uint8_t* data, size_t n, const ChannelCore* ch, bool* would_block);
  void g_flush();
  void g_reset_stream(const std::shared_ptr<ChannelCore>& ch);
  void g_retry_resets();
  // Resets the outgoing stream of every channel not reset yet.
  void g_reset_all();
  void g_stream_reset(const uint16_t* list, size_t count, uint16_t flags);
  void g_forget_if_done(uint16_t sid);
  void g_forget(uint16_t sid);
  void g_fulfil_if_all_reset();
  void g_tick(int64_t now);
  void g_restore_window();
  void g_reset_window();
  std::optional<uint32_t> g_cwnd();
  void g_close(bool graceful);
  void g_set_udp_buffers();
};

// Defined in native_stack.cpp.
asio::awaitable<void> close_peer(std::shared_ptr<PcCore> core, bool peer_closed);

// ---- the channels (channels.cpp) ----

class NativeDataChannel final : public DataChannel {
 public:
  explicit NativeDataChannel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}

  std::string label() const override { return core_->open.label; }
  bool ordered() const override { return core_->open.ordered; }
  std::optional<uint16_t> max_retransmits() const override { return core_->open.max_retransmits; }
  std::optional<uint16_t> max_packet_lifetime_ms() const override { return core_->open.max_packet_lifetime_ms; }

  void on_open(std::function<asio::awaitable<void>()> handler) override;
  asio::awaitable<Status> close() override;
  Result<std::shared_ptr<RawChannel>> detach() override;

 private:
  std::shared_ptr<ChannelCore> core_;
};

// ---- ICE (ice.cpp) ----

bool add_local_addresses(NiceAgent* agent, const std::function<bool(const asio::ip::address&)>& filter);
std::string lower(std::string_view s);
Status make_agent(PcCore& pc, const Configuration& configuration);

// ---- DTLS (dtls.cpp) ----

void make_session(PcCore& pc, bool client);

}  // namespace pvk_common::webrtc::native::internal
