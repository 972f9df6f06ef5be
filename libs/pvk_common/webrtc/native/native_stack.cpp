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
#include "libs/pvk_common/webrtc/native/native_stack.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nice/agent.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <usrsctp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "libs/pvk_common/log/detached.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/proxy_connect.h"
#include "libs/pvk_common/webrtc/async.h"
#include "libs/pvk_common/webrtc/native/dcep.h"
#include "libs/pvk_common/webrtc/native/sdp.h"
#include "libs/sys/thread_name.h"

namespace pvk_common::webrtc::native {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "pvk_common::webrtc";

// The largest message we take, advertised as a=max-message-size: the stream's
// read window. A larger one reaches the reader as an error, never cut short.
constexpr uint64_t kMaxMessageSize = 65536;
// Received messages a channel holds for its reader. Past the high mark nothing
// more is taken from SCTP, so the association's receive window closes and holds
// the peer back, until the reader has brought the queue under the low mark.
// Each message counts with its bookkeeping, so tiny messages are bounded too.
constexpr size_t kRecvHighWater = 1024 * 1024;
constexpr size_t kRecvLowWater = 256 * 1024;
constexpr size_t kMessageOverhead = 64;
// What the labels and protocols of the channels a peer has open may hold.
constexpr size_t kPeerOpenBudget = 1024 * 1024;
// A writer waits while more than this is queued on a channel, until the queue
// has drained below the low mark.
constexpr size_t kSendHighWater = 4 * 1024 * 1024;
constexpr size_t kSendLowWater = 1024 * 1024;
// Binding requests per candidate pair when the options leave it unset.
constexpr uint16_t kDefaultMaxBindingRequests = 7;
constexpr uint16_t kSctpPort = 5000;
constexpr uint16_t kSctpStreams = 1024;
// SCTP's socket buffers: the receive buffer is the window the peer may fill.
constexpr int kSctpBuffer = 2 * 1024 * 1024;
// UDP socket buffers of the ICE sockets: without them a burst overruns the
// kernel's default and datagrams are dropped.
constexpr int kUdpBuffer = 4 * 1024 * 1024;
// SCTP packets fit one DTLS record in a datagram under the common path MTU.
constexpr uint32_t kSctpMtu = 1200;
constexpr long kDtlsMtu = 1200;
constexpr unsigned kTickMs = 10;
// The socket option that picks an association's congestion-control module:
// usrsctp handles it, its public header leaves the name out.
constexpr int kSctpPluggableCc = 0x00001202;
constexpr int64_t kHandshakeLimitUs = 30 * 1000 * 1000;
// Consent to send (RFC 7675) expires when nothing authenticated has come from
// the peer for this long. SCTP heartbeats every few seconds keep a quiet but
// living association heard.
constexpr int64_t kConsentLimitUs = 30 * 1000 * 1000;
constexpr uint32_t kHeartbeatMs = 5000;
// How long close() waits for its work on the GLib thread.
constexpr uint64_t kCloseWaitMs = 2000;
// How long a graceful close waits for the peer to reset its side of each
// channel before the transport goes.
constexpr uint64_t kResetWaitMs = 500;

// Payload protocol identifiers (RFC 8831).
constexpr uint32_t kPpidControl = 50;
constexpr uint32_t kPpidString = 51;
constexpr uint32_t kPpidStringPartial = 52;
constexpr uint32_t kPpidBinary = 53;
constexpr uint32_t kPpidBinaryPartial = 54;
constexpr uint32_t kPpidStringEmpty = 56;
constexpr uint32_t kPpidBinaryEmpty = 57;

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
void wake_all(detail::WaitCore& core) {
  std::deque<detail::Waiter> woken;
  {
    std::lock_guard lock(core.mu);
    woken = core.take_all_locked();
  }
  detail::WaitCore::complete_all(std::move(woken));
}

// ---- hand-overs through GLib ----

// GLib is not built for ThreadSanitizer, which so cannot see the lock by which
// a job posted to the loop reaches the loop's thread. Under it, `handed_over`
// (before the job goes to GLib) and `taken_over` (when it runs or is freed)
// show the hand-over; in other builds they do nothing.
#if defined(__SANITIZE_THREAD__)
#define QX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QX_THREAD_SANITIZER 1
#endif
#endif
#ifdef QX_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void handed_over(void* data) { __tsan_release(data); }
void taken_over(void* data) { __tsan_acquire(data); }
#else
void handed_over(void*) {}
void taken_over(void*) {}
#endif

// ---- the GLib thread ----

int conn_output(void* addr, void* buffer, size_t length, uint8_t tos, uint8_t set_df);
gboolean on_tick(gpointer);

// The GLib main loop thread, usrsctp and the DTLS context: once per process,
// never torn down (the thread runs until the process ends).
class Loop {
 public:
  static Result<Loop*> instance() {
    static std::once_flag once;
    static Result<Loop*> result = Error("WebRTC stack not initialised");
    std::call_once(once, [] {
      auto* loop = new Loop();
      if (!loop->ssl_ctx_) {
        result = Error("DTLS context could not be made");
        return;
      }
      result = loop;
    });
    return result;
  }

  // Runs `job` on the loop thread, always later (never inline).
  void post(std::function<void()> job) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    attach(source, std::move(job));
  }

  // Runs `job` on the loop thread `delay_ms` from now.
  void post_after(unsigned delay_ms, std::function<void()> job) {
    attach(g_timeout_source_new(delay_ms), std::move(job));
  }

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
  Loop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    ssl_ctx_ = make_ssl_ctx();
    ssl_index_ = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    std::thread([this] {
      sys::set_current_thread_name("webrtc-glib");
      g_main_context_push_thread_default(context_);
      start_sctp();
      GSource* tick = g_timeout_source_new(kTickMs);
      g_source_set_callback(tick, &on_tick, nullptr, nullptr);
      g_source_attach(tick, context_);
      g_source_unref(tick);
      g_main_loop_run(loop_);
    }).detach();
  }

  static int verify(int, X509_STORE_CTX*);

  // Runs `job` once when `source` fires; takes the source.
  void attach(GSource* source, std::function<void()> job) {
    auto* heap = new std::function<void()>(std::move(job));
    handed_over(heap);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          taken_over(data);
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap,
        [](gpointer data) {
          taken_over(data);
          delete static_cast<std::function<void()>*>(data);
        });
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  static SSL_CTX* make_ssl_ctx() {
    SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    // Some peers refuse a handshake without an SRTP profile offered, data
    // channels only or not.
    SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AES128_CM_SHA1_80");
    // Every certificate is self-signed: the peer's is pinned to the remote
    // description's fingerprint instead of checked against authorities.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &Loop::verify);
    SSL_CTX_set_read_ahead(ctx, 1);
    return ctx;
  }

  // usrsctp without threads: with them it opens raw SCTP sockets of its own.
  static void start_sctp() {
    usrsctp_init_nothreads(0, &conn_output, nullptr);
    // DTLS guards every packet's integrity: usrsctp checks no incoming checksum
    // and leaves the outgoing one to conn_output (peers check it).
    usrsctp_enable_crc32c_offload();
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    usrsctp_sysctl_set_sctp_pr_enable(1);
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
    // The default of 512 chunks stalls a window of a few megabytes.
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(10240);
    usrsctp_sysctl_set_sctp_sendspace(kSctpBuffer);
    usrsctp_sysctl_set_sctp_recvspace(kSctpBuffer);
    usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(kSctpStreams);
    // A SACK for every fourth packet rather than every second: fewer packets
    // back, each of which costs a DTLS record and a datagram.
    usrsctp_sysctl_set_sctp_sack_freq_default(4);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  SSL_CTX* ssl_ctx_ = nullptr;
  int ssl_index_ = -1;
};

// ---- certificates ----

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

// A self-signed ECDSA P-256 certificate of its own for one peer connection.
Result<Certificate> generate_certificate() {
  Certificate c;
  c.key = EVP_EC_gen("P-256");
  if (!c.key) return Error("DTLS key generation failed");
  c.cert = X509_new();
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  bool ok = c.cert && X509_set_version(c.cert, 2) &&
            ASN1_INTEGER_set_uint64(X509_get_serialNumber(c.cert), serial & 0x7FFFFFFFFFFFFFFFull) &&
            X509_gmtime_adj(X509_getm_notBefore(c.cert), -86400) &&
            X509_gmtime_adj(X509_getm_notAfter(c.cert), 30L * 86400) && X509_set_pubkey(c.cert, c.key);
  if (ok) {
    X509_NAME* name = X509_get_subject_name(c.cert);
    ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("WebRTC"), -1,
                                    -1, 0) &&
         X509_set_issuer_name(c.cert, name) && X509_sign(c.cert, c.key, EVP_sha256()) > 0;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok || !X509_digest(c.cert, EVP_sha256(), digest, &len)) return Error("DTLS certificate generation failed");
  c.fingerprint = hex_colon(digest, len);
  return c;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pem;
  if (bio && PEM_write_bio_X509(bio, cert)) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    if (n > 0) pem.assign(data, size_t(n));
  }
  BIO_free(bio);
  return pem;
}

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
  bool pop_message_locked(Message& out) {
    out = std::move(messages.front());
    messages.pop_front();
    received_bytes -= std::min(received_bytes, out.charge());
    if (!receive_paused || received_bytes > kRecvLowWater) return false;
    receive_paused = false;
    return true;
  }
  // With mu held: no more reads or writes; what was received is dropped unless
  // `keep_received` (the reader still gets it). True when the queue had paused
  // the connection's reading.
  bool end_locked(bool keep_received) {
    ended = true;
    opened = false;
    outgoing.clear();
    queued_bytes = 0;
    if (keep_received) return false;
    messages.clear();
    received_bytes = 0;
    return std::exchange(receive_paused, false);
  }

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

// The connections by id, on the GLib thread: a late callback for a connection
// that is gone finds nothing and is dropped.
std::unordered_map<uint32_t, std::weak_ptr<PcCore>>& registry() {
  static auto* map = new std::unordered_map<uint32_t, std::weak_ptr<PcCore>>();
  return *map;
}

std::shared_ptr<PcCore> find(uint32_t id) {
  auto& map = registry();
  auto it = map.find(id);
  return it == map.end() ? nullptr : it->second.lock();
}

std::atomic<uint32_t> next_id{1};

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

// The lossy path of the tests: loss in millionths, delay in milliseconds.
std::atomic<uint32_t> path_loss_ppm{0};
std::atomic<uint32_t> path_delay_ms{0};

void release_wire(Wire* wire) {
  registry().erase(wire->id);
  if (wire->sock) usrsctp_close(wire->sock);
  if (wire->address_registered) usrsctp_deregister_address(reinterpret_cast<void*>(uintptr_t(wire->id)));
  if (wire->ssl) SSL_free(wire->ssl);
  if (wire->agent) {
    // Ends TURN allocations and refreshes before the agent goes (the task
    // keeps the agent until it is done).
    nice_agent_close_async(wire->agent, [](GObject*, GAsyncResult*, gpointer) {}, nullptr);
    g_object_unref(wire->agent);
  }
  delete wire;
  LiveWires::get().remove();
}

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
  std::atomic<bool> drain_posted{false};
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

  void post_event(Task task) {
    bool start = false;
    {
      std::lock_guard lock(mu);
      events.push_back(std::move(task));
      start = !std::exchange(pumping, true);
    }
    if (start) asio::co_spawn(ex, pump(shared_from_this()), pvk_common::log::Detached{});
  }

  static asio::awaitable<void> pump(std::shared_ptr<PcCore> self) {
    for (;;) {
      Task task;
      {
        std::lock_guard lock(self->mu);
        if (self->events.empty()) {
          self->pumping = false;
          co_return;
        }
        task = std::move(self->events.front());
        self->events.pop_front();
      }
      try {
        co_await task();
      } catch (const std::exception& e) {
        QX_DEBUG(kTarget, "WebRTC handler ended with an exception: {}", e.what());
      }
    }
  }

  // With mu held: queues the state for the state handler unless it is the one
  // reported last. After "closed" the handlers are released: nothing follows.
  void report_state_locked(PeerConnectionState state, std::vector<Task>& out) {
    if (state == reported) return;
    reported = state;
    out.push_back([weak = weak_from_this(), state]() -> asio::awaitable<void> {
      auto self = weak.lock();
      if (!self) co_return;
      auto handler = self->handler(&PcCore::state_handler);
      if (handler) co_await handler(state);
      if (state == PeerConnectionState::Closed) self->release_handlers();
    });
  }

  // A copy of one of the handlers.
  template <class H>
  H handler(H PcCore::*which) {
    std::lock_guard lock(mu);
    return this->*which;
  }

  // Lets go of the handlers (outside mu: releasing one may release much).
  void release_handlers() {
    PeerConnection::CandidateHandler c;
    PeerConnection::DataChannelHandler d;
    PeerConnection::StateHandler s;
    std::lock_guard lock(mu);
    c = std::exchange(candidate_handler, {});
    d = std::exchange(channel_handler, {});
    s = std::exchange(state_handler, {});
  }

  void post_all(std::vector<Task> tasks) {
    for (auto& t : tasks) post_event(std::move(t));
  }

  void report(PeerConnectionState state) {
    std::vector<Task> out;
    {
      std::lock_guard lock(mu);
      if (failed || closing || closed) return;
      report_state_locked(state, out);
    }
    post_all(std::move(out));
  }

  // Ends every channel: reads give 0 (after what is queued), writes fail.
  void end_channels() {
    std::vector<std::shared_ptr<ChannelCore>> all;
    {
      std::lock_guard lock(mu);
      all = channels;
    }
    for (auto& ch : all) {
      {
        std::lock_guard lock(ch->mu);
        ch->end_locked(true);
      }
      wake_all(*ch);
    }
  }

  // From any thread: the connection failed. Reports "failed" and stops the
  // transport.
  void fail(std::string why) {
    std::vector<Task> out;
    {
      std::lock_guard lock(mu);
      if (failed || closing || closed) return;
      failed = true;
      report_state_locked(PeerConnectionState::Failed, out);
    }
    QX_DEBUG(kTarget, "WebRTC peer connection failed: {}", why);
    // The channels end once the state handler has seen "failed", so that a
    // reader that sees its channel end finds the connection's verdict.
    out.push_back([weak = weak_from_this()]() -> asio::awaitable<void> {
      if (auto self = weak.lock()) self->end_channels();
      co_return;
    });
    loop->post([self = shared_from_this()] { self->g_close(false); });
    post_all(std::move(out));
  }

  Task open_task(std::shared_ptr<ChannelCore> ch);
  Task data_channel_event(std::shared_ptr<ChannelCore> ch);
  Task candidate_event(std::optional<IceCandidate> candidate);

  // Marks `ch` open and queues its open handler.
  void channel_open(const std::shared_ptr<ChannelCore>& ch) {
    {
      std::lock_guard lock(ch->mu);
      if (ch->ended || ch->open_queued) return;
      ch->opened = true;
      ch->open_queued = true;
    }
    wake_all(*ch);
    post_event(open_task(ch));
  }

  void request_flush() {
    if (flush_posted.exchange(true)) return;
    loop->post([self = shared_from_this()] { self->g_flush(); });
  }

  // Has the GLib thread take what the SCTP socket holds.
  void request_drain() {
    if (drain_posted.exchange(true)) return;
    loop->post([self = shared_from_this()] { self->g_drain(); });
  }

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

asio::awaitable<void> close_peer(std::shared_ptr<PcCore> core, bool peer_closed);

Task PcCore::open_task(std::shared_ptr<ChannelCore> ch) {
  return [ch]() -> asio::awaitable<void> {
    Task handler;
    {
      std::lock_guard lock(ch->mu);
      ch->open_dispatched = true;
      handler = std::exchange(ch->open_handler, {});
    }
    if (handler) co_await handler();
  };
}

// ---- the interface objects ----

class NativeRawChannel final : public RawChannel {
 public:
  explicit NativeRawChannel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}

  asio::awaitable<Result<size_t>> read(std::span<uint8_t> buffer) override {
    auto core = core_;
    auto waiting = detail::wait_on(core, [&] { return !core->messages.empty() || core->ended; });
    co_await std::move(waiting);
    Message message;
    bool room = false;
    {
      std::lock_guard lock(core->mu);
      if (core->messages.empty()) co_return size_t(0);
      room = core->pop_message_locked(message);
    }
    if (room)
      if (auto pc = core->pc.lock()) pc->request_drain();
    if (message.size > buffer.size())
      co_return Error(fmt::format("data channel message of {} bytes does not fit the read buffer of {} bytes",
                                  message.size, buffer.size()));
    if (message.too_large)
      co_return Error(fmt::format("data channel message of {} bytes is over the maximum of {} bytes", message.size,
                                  kMaxMessageSize));
    if (message.size) std::memcpy(buffer.data(), message.data.get(), message.size);
    co_return message.size;
  }

  asio::awaitable<Status> write(std::span<const uint8_t> message) override {
    auto core = core_;
    // Wait while the channel's send queue is over its high mark.
    auto waiting = detail::wait_on(core, [&] { return !core->send_blocked || core->ended; });
    co_await std::move(waiting);
    auto pc = core->pc.lock();
    if (!pc) co_return Error("data channel is closed");
    // A message usrsctp could never take whole would be lost after the write
    // had been reported done.
    if (message.size() > size_t(kSctpBuffer))
      co_return Error(fmt::format("data channel message of {} bytes is over the send buffer of {} bytes",
                                  message.size(), kSctpBuffer));
    if (message.size() > pc->remote_max_message.load())
      co_return Error(fmt::format("data channel message of {} bytes is over the peer's maximum of {} bytes",
                                  message.size(), pc->remote_max_message.load()));
    Outgoing out;
    if (message.empty()) {
      // An empty message travels as one zero byte marked "empty binary".
      out.bytes.assign(1, 0);
      out.ppid = kPpidBinaryEmpty;
    } else {
      out.bytes.assign(message.begin(), message.end());
    }
    {
      std::lock_guard lock(core->mu);
      if (core->ended) co_return Error("data channel is closed");
      if (!core->opened) co_return Error("data channel is not open");
      core->queued_bytes += message.size();
      core->outgoing.push_back(std::move(out));
      if (core->queued_bytes > kSendHighWater) core->send_blocked = true;
    }
    pc->request_flush();
    co_return ok();
  }

 private:
  std::shared_ptr<ChannelCore> core_;
};

class NativeDataChannel final : public DataChannel {
 public:
  explicit NativeDataChannel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}

  std::string label() const override { return core_->open.label; }
  bool ordered() const override { return core_->open.ordered; }
  std::optional<uint16_t> max_retransmits() const override { return core_->open.max_retransmits; }
  std::optional<uint16_t> max_packet_lifetime_ms() const override { return core_->open.max_packet_lifetime_ms; }

  void on_open(std::function<asio::awaitable<void>()> handler) override {
    bool run_now = false;
    {
      std::lock_guard lock(core_->mu);
      core_->open_handler = std::move(handler);
      run_now = core_->open_dispatched;
    }
    if (!run_now) return;
    // Already open: the handler runs at once, as the connection's next event.
    if (auto pc = core_->pc.lock()) pc->post_event(pc->open_task(core_));
  }

  asio::awaitable<Status> close() override {
    bool room = false;
    {
      std::lock_guard lock(core_->mu);
      if (core_->ended) co_return ok();
      room = core_->end_locked(false);
    }
    wake_all(*core_);
    if (auto pc = core_->pc.lock()) {
      pc->loop->post([pc, ch = core_] { pc->g_reset_stream(ch); });
      if (room) pc->request_drain();
    }
    co_return ok();
  }

  Result<std::shared_ptr<RawChannel>> detach() override {
    if (!core_->detachable) return Error("data channels are not detached in this stack's settings");
    std::lock_guard lock(core_->mu);
    // A channel that opened and has ended since still detaches: its reader
    // then sees the end (what arrived before it first).
    if (!core_->open_queued) return Error("data channel is not open");
    return std::shared_ptr<RawChannel>(std::make_shared<NativeRawChannel>(core_));
  }

 private:
  std::shared_ptr<ChannelCore> core_;
};

Task PcCore::data_channel_event(std::shared_ptr<ChannelCore> ch) {
  return [weak = weak_from_this(), ch]() -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    auto handler = self->handler(&PcCore::channel_handler);
    if (handler) co_await handler(std::make_shared<NativeDataChannel>(ch));
  };
}

Task PcCore::candidate_event(std::optional<IceCandidate> candidate) {
  return [weak = weak_from_this(), candidate = std::move(candidate)]() -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    auto handler = self->handler(&PcCore::candidate_handler);
    if (handler) co_await handler(candidate);
  };
}

// ---- ICE ----

void on_new_candidate(NiceAgent*, NiceCandidate* candidate, gpointer data) {
  if (auto pc = find(GPOINTER_TO_UINT(data))) pc->g_on_candidate(candidate);
}

void on_gathering_done(NiceAgent*, guint, gpointer data) {
  if (auto pc = find(GPOINTER_TO_UINT(data))) pc->g_on_gathering_done();
}

void on_component_state(NiceAgent*, guint, guint, guint state, gpointer data) {
  if (auto pc = find(GPOINTER_TO_UINT(data))) pc->g_on_component_state(state);
}

void on_datagram(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
  if (auto pc = find(GPOINTER_TO_UINT(data))) pc->g_on_datagram(reinterpret_cast<const uint8_t*>(buf), len);
}

void PcCore::g_on_candidate(NiceCandidate* candidate) {
  if (!candidate || candidate->component_id != 1 || candidate->transport != NICE_CANDIDATE_TRANSPORT_UDP) return;
  if (policy == IceTransportPolicy::Relay && candidate->type != NICE_CANDIDATE_TYPE_RELAYED) return;
  gchar* text = nice_agent_generate_local_candidate_sdp(wire->agent, candidate);
  if (!text) return;
  IceCandidate c;
  c.attribute = std::string(strip_candidate_prefix(text));
  g_free(text);
  {
    std::lock_guard lock(mu);
    c.sdp_mid = local_mid;
  }
  c.sdp_mline_index = 0;
  post_event(candidate_event(std::move(c)));
}

void PcCore::g_on_gathering_done() {
  if (!std::exchange(g_gathering, false)) return;
  post_event(candidate_event(std::nullopt));
}

void PcCore::g_set_udp_buffers() {
  GSocket* socket = nice_agent_get_selected_socket(wire->agent, wire->stream, 1);
  if (!socket) return;
  const int fd = g_socket_get_fd(socket);
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    // Above the system's limit only with the privilege to force it.
    if (setsockopt(fd, SOL_SOCKET, force, &kUdpBuffer, sizeof kUdpBuffer) != 0)
      setsockopt(fd, SOL_SOCKET, plain, &kUdpBuffer, sizeof kUdpBuffer);
  }
  g_object_unref(socket);
}

void PcCore::g_on_component_state(guint state) {
  if (g_stopped) return;
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING: report(PeerConnectionState::Connecting); break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      g_set_udp_buffers();
      if (!g_ice_connected) {
        g_ice_connected = true;
        report(PeerConnectionState::Connecting);
        g_maybe_start_dtls();
      }
      break;
    case NICE_COMPONENT_STATE_FAILED: fail("ICE failed"); break;
    default: break;
  }
}

// ---- DTLS ----

// The write side of a DTLS session: each write is one record, sent as one
// datagram through the ICE agent.
BIO_METHOD* datagram_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ice datagram");
    BIO_meth_set_write(m, [](BIO* bio, const char* data, int n) -> int {
      auto* w = static_cast<Wire*>(BIO_get_data(bio));
      if (w && w->agent && n > 0) nice_agent_send(w->agent, w->stream, 1, guint(n), data);
      return n;
    });
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long {
      switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU: return kDtlsMtu;
        case BIO_CTRL_WPENDING:
        case BIO_CTRL_PENDING: return 0;
        default: return 0;
      }
    });
    BIO_meth_set_create(m, [](BIO* bio) -> int {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

int Loop::verify(int, X509_STORE_CTX* store) {
  // Only the leaf is pinned; what else a peer sends does not matter.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto loop = Loop::instance();
  if (!ssl || !loop) return 0;
  const auto id = uint32_t(reinterpret_cast<uintptr_t>(SSL_get_ex_data(ssl, (*loop)->ssl_index())));
  auto pc = find(id);
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  return pc && cert && pc->g_check_certificate(cert) ? 1 : 0;
}

// The peer's certificate against the remote description's fingerprint.
bool PcCore::g_check_certificate(X509* peer) {
  std::optional<RemoteDescription> expected;
  {
    std::lock_guard lock(mu);
    expected = remote;
  }
  if (!expected || !certificate_matches(peer, expected->fingerprints)) return false;
  g_cert_matched = true;
  std::lock_guard lock(mu);
  peer_pem = pem_of(peer);
  return true;
}

void PcCore::g_maybe_start_dtls() {
  if (g_stopped || !wire->ssl || !g_ice_connected || g_handshake_started) return;
  g_handshake_started = true;
  g_handshake_deadline = g_get_monotonic_time() + kHandshakeLimitUs;
  if (g_dtls_client) g_handshake();
}

void PcCore::g_handshake() {
  ERR_clear_error();
  const int r = SSL_do_handshake(wire->ssl);
  if (r == 1) {
    if (!g_cert_matched || !SSL_get0_peer_certificate(wire->ssl)) {
      fail("remote DTLS certificate does not match the remote fingerprint");
      return;
    }
    g_handshake_done = true;
    g_last_heard = g_get_monotonic_time();
    report(PeerConnectionState::Connected);
    g_start_sctp();
    return;
  }
  const int err = SSL_get_error(wire->ssl, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
  char text[256] = "";
  ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
  fail(g_handshake_started && !g_cert_matched && SSL_get_verify_result(wire->ssl) != X509_V_OK
           ? "remote DTLS certificate does not match the remote fingerprint"
           : fmt::format("DTLS handshake failed: {}", text));
}

void PcCore::g_on_datagram(const uint8_t* data, size_t n) {
  if (g_stopped || n == 0 || !wire->ssl) return;
  // RFC 7983: 20-63 is DTLS; anything else here is not ours.
  if (data[0] < 20 || data[0] > 63) return;
  BIO_write(g_rbio, data, int(n));
  if (!g_handshake_done) {
    if (!g_handshake_started) {
      // A ClientHello can come before our ICE check succeeded: ICE works.
      g_ice_connected = true;
      g_handshake_started = true;
      g_handshake_deadline = g_get_monotonic_time() + kHandshakeLimitUs;
    }
    g_handshake();
    if (!g_handshake_done) return;
  }
  g_read_records();
  g_restore_window();
}

void PcCore::g_read_records() {
  static thread_local std::vector<uint8_t> buffer(65536);
  for (;;) {
    if (g_stopped || !wire->ssl) return;
    // OpenSSL's error queue is this thread's, and emptied after every failure
    // here: no clearing before each call on this path.
    const int n = SSL_read(wire->ssl, buffer.data(), int(buffer.size()));
    if (n > 0) {
      g_last_heard = g_get_monotonic_time();
      if (wire->sock) usrsctp_conninput(reinterpret_cast<void*>(uintptr_t(id)), buffer.data(), size_t(n), 0);
      continue;
    }
    const int err = SSL_get_error(wire->ssl, n);
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
    if (err == SSL_ERROR_ZERO_RETURN) {
      // The peer's close alert: the connection has ended.
      g_stopped = true;
      QX_DEBUG(kTarget, "WebRTC peer closed the DTLS connection");
      asio::co_spawn(ex, close_peer(shared_from_this(), true), pvk_common::log::Detached{});
      return;
    }
    fail("DTLS read failed");
    return;
  }
}

void PcCore::g_dtls_send(const void* data, size_t n) {
  if (g_stopped || !wire->ssl || !g_handshake_done) return;
  if (SSL_write(wire->ssl, data, int(n)) <= 0) ERR_clear_error();
}

struct Delayed {
  uint32_t id;
  std::vector<uint8_t> packet;
};

int conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  const auto id = uint32_t(reinterpret_cast<uintptr_t>(addr));
  auto pc = find(id);
  if (!pc || length < sizeof(sctp_common_header)) return 0;
  static_cast<sctp_common_header*>(buffer)->crc32c = usrsctp_crc32c(buffer, length);
  const uint32_t loss = path_loss_ppm.load(std::memory_order_relaxed);
  const uint32_t delay = path_delay_ms.load(std::memory_order_relaxed);
  if (loss || delay) {
    static std::minstd_rand random(12345);
    if (loss && random() % 1000000 < loss) return 0;
    if (delay) {
      std::vector<uint8_t> packet(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
      pc->loop->post_after(delay, [id, packet = std::move(packet)] {
        if (auto later = find(id)) later->g_dtls_send(packet.data(), packet.size());
      });
      return 0;
    }
  }
  pc->g_dtls_send(buffer, length);
  return 0;
}

// ---- SCTP ----

// usrsctp's word that the socket has something to read or room to write. It
// comes from inside usrsctp (a packet, a timer), where nothing may call back
// into it: the work is posted.
void on_sctp_upcall(struct socket*, void* ulp, int) {
  auto pc = find(uint32_t(reinterpret_cast<uintptr_t>(ulp)));
  if (!pc || pc->drain_posted.exchange(true)) return;
  pc->loop->post([pc] { pc->g_socket_event(); });
}

template <class T>
int sctp_option(struct socket* sock, int level, int name, const T& value) {
  return usrsctp_setsockopt(sock, level, name, &value, socklen_t(sizeof value));
}

// Sets the initial congestion window of associations made while it is in
// force, in packets (0: RFC 4960's).
class InitialWindow {
 public:
  explicit InitialWindow(bool large) : large_(large) {
    if (large_) usrsctp_sysctl_set_sctp_initial_cwnd(uint32_t(kSctpBuffer) / (kSctpMtu - 12) + 1);
  }
  ~InitialWindow() {
    if (large_) usrsctp_sysctl_set_sctp_initial_cwnd(3);
  }

 private:
  bool large_;
};

void PcCore::g_start_sctp() {
  void* addr = reinterpret_cast<void*>(uintptr_t(id));
  usrsctp_register_address(addr);
  wire->address_registered = true;
  // No receive callback: usrsctp would take every message off the socket as it
  // arrives, whether its reader keeps up or not. We read (g_drain) only while
  // the channels have room, so an unread socket closes the peer's window.
  struct socket* sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!sock) return fail("SCTP socket could not be made");
  wire->sock = sock;
  usrsctp_set_non_blocking(sock, 1);
  usrsctp_set_upcall(sock, &on_sctp_upcall, addr);
  linger lg{1, 0};
  sctp_option(sock, SOL_SOCKET, SO_LINGER, lg);
  sctp_option(sock, SOL_SOCKET, SO_RCVBUF, kSctpBuffer);
  sctp_option(sock, SOL_SOCKET, SO_SNDBUF, kSctpBuffer);
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_FUTURE_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  sctp_option(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset);
  const int on = 1;
  sctp_option(sock, IPPROTO_SCTP, SCTP_NODELAY, on);
  sctp_option(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, on);
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT, SCTP_PARTIAL_DELIVERY_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    sctp_option(sock, IPPROTO_SCTP, SCTP_EVENT, event);
  }
  // Messages are handed over once whole (g_drain still reads them in pieces
  // of our maximum): usrsctp's partial delivery, once begun, holds up every
  // later message when the peer abandons the one being delivered.
  const uint32_t whole = uint32_t(kSctpBuffer);
  sctp_option(sock, IPPROTO_SCTP, SCTP_PARTIAL_DELIVERY_POINT, whole);
  sctp_initmsg init{};
  init.sinit_num_ostreams = kSctpStreams;
  init.sinit_max_instreams = kSctpStreams;
  sctp_option(sock, IPPROTO_SCTP, SCTP_INITMSG, init);
  if (!congestion_control) {
    sctp_assoc_value burst{};
    burst.assoc_id = SCTP_FUTURE_ASSOC;
    burst.assoc_value = 0;
    sctp_option(sock, IPPROTO_SCTP, SCTP_MAX_BURST, burst);
  }
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(kSctpPort);
  local.sconn_addr = addr;
  if (usrsctp_bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return fail("SCTP socket could not be bound");
  sockaddr_conn peer = local;
  peer.sconn_port = htons(g_remote_port);
  {
    InitialWindow window(!congestion_control);
    const int r = usrsctp_connect(sock, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    if (r != 0 && errno != EINPROGRESS) return fail(fmt::format("SCTP connect failed: {}", std::strerror(errno)));
  }
  // The path to the peer (usrsctp takes these per address, and refuses an
  // address of no family): a fixed MTU, and heartbeats every few seconds.
  sctp_paddrparams params{};
  params.spp_assoc_id = 0;
  std::memcpy(&params.spp_address, &peer, sizeof peer);
  params.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  params.spp_pathmtu = kSctpMtu;
  params.spp_hbinterval = kHeartbeatMs;
  if (sctp_option(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params) != 0)
    return fail(fmt::format("SCTP path parameters refused: {}", std::strerror(errno)));
}

std::optional<uint32_t> PcCore::g_cwnd() {
  if (!wire->sock || !g_assoc_up) return std::nullopt;
  sctp_status status{};
  socklen_t len = sizeof status;
  if (usrsctp_getsockopt(wire->sock, IPPROTO_SCTP, SCTP_STATUS, &status, &len) != 0) return std::nullopt;
  return status.sstat_primary.spinfo_cwnd;
}

// Without congestion control: a window shrunk by a loss reaction goes back to
// where the association started (choosing the module again sets its initial
// window). Runs after every batch of packets and every run of the timers, the
// only places where usrsctp reacts to a loss.
void PcCore::g_restore_window() {
  if (congestion_control || !g_cwnd_target) return;
  auto cwnd = g_cwnd();
  if (!cwnd || *cwnd >= g_cwnd_target) return;
  g_reset_window();
}

void PcCore::g_reset_window() {
  InitialWindow window(true);
  sctp_assoc_value cc{};
  cc.assoc_id = 0;
  cc.assoc_value = SCTP_CC_RFC2581;
  sctp_option(wire->sock, IPPROTO_SCTP, kSctpPluggableCc, cc);
}

void PcCore::g_notification(const uint8_t* data, size_t n) {
  if (n < sizeof(sctp_notification::sn_header)) return;
  const auto* note = reinterpret_cast<const sctp_notification*>(data);
  switch (note->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (n < sizeof(sctp_assoc_change)) return;
      switch (note->sn_assoc_change.sac_state) {
        case SCTP_COMM_UP: g_association_up(); break;
        case SCTP_COMM_LOST:
        case SCTP_CANT_STR_ASSOC:
          // The peer stopped answering (or aborted): the connection failed.
          g_assoc_up = false;
          fail(fmt::format("SCTP association lost (state {})", note->sn_assoc_change.sac_state));
          break;
        case SCTP_SHUTDOWN_COMP:
          g_assoc_up = false;
          end_channels();
          break;
        default: break;
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      const auto& ev = note->sn_strreset_event;
      if (n < sizeof(sctp_stream_reset_event) || ev.strreset_length > n) return;
      const size_t count = (ev.strreset_length - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
      std::vector<uint16_t> list(count);
      std::memcpy(list.data(), data + sizeof(sctp_stream_reset_event), count * sizeof(uint16_t));
      g_stream_reset(list.data(), list.size(), ev.strreset_flags);
      break;
    }
    case SCTP_PARTIAL_DELIVERY_EVENT: {
      // The peer abandoned a message we had begun to take (a partially
      // reliable channel): its pieces go, the stream's next message starts afresh.
      if (n < sizeof(sctp_pdapi_event)) return;
      const auto& ev = note->sn_pdapi_event;
      if (ev.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED) g_assembly.erase(uint16_t(ev.pdapi_stream));
      break;
    }
    case SCTP_SENDER_DRY_EVENT: request_flush(); break;
    default: break;
  }
}

void PcCore::g_association_up() {
  if (g_stopped || g_assoc_up) return;
  g_assoc_up = true;
  // Stream ids: even for the DTLS client, odd for the server (RFC 8832).
  g_next_sid = g_dtls_client ? 0 : 1;
  // The window a reset gives (the path's MTU is set after the association's
  // first window was sized), and so the one every loss reaction returns to.
  if (!congestion_control) {
    g_reset_window();
    if (auto cwnd = g_cwnd()) g_cwnd_target = *cwnd;
  }
  g_open_local_channels();
}

// Announces every local channel that has no stream yet.
void PcCore::g_open_local_channels() {
  g_unannounced = false;
  if (!g_assoc_up || g_stopped) return;
  std::vector<std::shared_ptr<ChannelCore>> all;
  {
    std::lock_guard lock(mu);
    all = channels;
  }
  for (auto& ch : all) {
    if (!ch->local || ch->sid >= 0) continue;
    {
      std::lock_guard lock(ch->mu);
      if (ch->ended) continue;
    }
    while (g_next_sid < kSctpStreams && g_by_sid.count(uint16_t(g_next_sid))) g_next_sid += 2;
    if (g_next_sid >= kSctpStreams) {
      QX_DEBUG(kTarget, "WebRTC data channel left without a stream: all are in use");
      continue;
    }
    ch->sid = g_next_sid;
    g_next_sid += 2;
    g_by_sid[uint16_t(ch->sid)] = ch;
    const auto message = encode_open(ch->open);
    bool would_block = false;
    if (!g_send(uint16_t(ch->sid), kPpidControl, message.data(), message.size(), nullptr, &would_block)) {
      // With no room now, the channel gets its stream once SCTP has room again.
      g_by_sid.erase(uint16_t(ch->sid));
      g_next_sid = ch->sid;
      ch->sid = -1;
      if (would_block) {
        g_unannounced = true;
        return;
      }
      QX_DEBUG(kTarget, "WebRTC data channel open message could not be sent: {}", std::strerror(errno));
      continue;
    }
    // Data may follow the open message at once: it goes ordered until the
    // acknowledgement.
    channel_open(ch);
  }
}

bool PcCore::g_send(uint16_t sid, uint32_t ppid, const uint8_t* data, size_t n, const ChannelCore* ch,
                    bool* would_block) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = sid;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR;
  if (ch && ch->acked) {
    if (!ch->open.ordered) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
    if (ch->open.max_retransmits) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
      spa.sendv_prinfo.pr_value = *ch->open.max_retransmits;
    } else if (ch->open.max_packet_lifetime_ms) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
      spa.sendv_prinfo.pr_value = *ch->open.max_packet_lifetime_ms;
    }
  }
  const ssize_t r = usrsctp_sendv(wire->sock, data, n, nullptr, 0, &spa, socklen_t(sizeof spa), SCTP_SENDV_SPA, 0);
  if (r >= 0) return true;
  *would_block = errno == EWOULDBLOCK || errno == EAGAIN;
  return false;
}

void PcCore::g_flush() {
  flush_posted.store(false);
  if (g_stopped || !wire->sock || !g_assoc_up) return;
  std::vector<std::shared_ptr<ChannelCore>> all;
  all.reserve(g_by_sid.size());
  for (auto& [sid, ch] : g_by_sid) all.push_back(ch);
  for (auto& ch : all) {
    bool wake = false;
    bool blocked = false;
    for (;;) {
      Outgoing out;
      {
        std::lock_guard lock(ch->mu);
        if (ch->outgoing.empty()) break;
        out = std::move(ch->outgoing.front());
        ch->outgoing.pop_front();
      }
      bool would_block = false;
      const bool sent = g_send(uint16_t(ch->sid), out.ppid, out.bytes.data(), out.bytes.size(), ch.get(), &would_block);
      if (!sent && would_block) {
        std::lock_guard lock(ch->mu);
        if (!ch->ended) ch->outgoing.push_front(std::move(out));
        blocked = true;
        break;
      }
      if (!sent) QX_DEBUG(kTarget, "WebRTC data channel on stream {}: a message could not be sent: {}", ch->sid,
                          std::strerror(errno));
      std::lock_guard lock(ch->mu);
      const size_t size = out.ppid == kPpidBinaryEmpty ? 0 : out.bytes.size();
      ch->queued_bytes -= std::min(ch->queued_bytes, size);
      if (ch->send_blocked && ch->queued_bytes <= kSendLowWater) {
        ch->send_blocked = false;
        wake = true;
      }
    }
    if (wake) wake_all(*ch);
    if (blocked) return;  // usrsctp calls back when it has room
  }
}

void PcCore::g_socket_event() {
  drain_posted.store(false);
  if (g_stopped || !wire->sock) return;
  const int events = usrsctp_get_events(wire->sock);
  if (events & SCTP_EVENT_READ) g_drain();
  if ((events & SCTP_EVENT_WRITE) && g_unannounced) g_open_local_channels();
  if ((events & SCTP_EVENT_WRITE) && !flush_posted.load()) g_flush();
}

// A channel whose reader has not made room since its queue passed the high
// mark holds up reading (SCTP gives no way to read one stream and not another).
bool PcCore::g_receive_paused() {
  for (auto& [sid, ch] : g_by_sid) {
    std::lock_guard lock(ch->mu);
    if (ch->receive_paused && !ch->ended) return true;
  }
  return false;
}

// Takes messages and notifications off the SCTP socket, in the order they
// came, until it is empty or a channel's queue is full.
void PcCore::g_drain() {
  drain_posted.store(false);
  if (g_receive_paused()) return;
  std::unique_ptr<uint8_t, Message::Free> buffer;
  while (!g_stopped && wire->sock) {
    if (!buffer) {
      buffer.reset(static_cast<uint8_t*>(std::malloc(kMaxMessageSize)));
      if (!buffer) std::abort();
    }
    sctp_rcvinfo info{};
    socklen_t info_len = sizeof info;
    unsigned int info_type = 0;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = usrsctp_recvv(wire->sock, buffer.get(), kMaxMessageSize, reinterpret_cast<sockaddr*>(&from),
                                    &from_len, &info, &info_len, &info_type, &flags);
    if (n <= 0) return;  // nothing more now; the end of the association comes as a notification
    if (flags & MSG_NOTIFICATION) {
      g_notification(buffer.get(), size_t(n));
      continue;
    }
    if (info_type != SCTP_RECVV_RCVINFO) continue;
    Message piece;
    piece.size = size_t(n);
    // A small message gives back what it does not use (glibc shrinks in place).
    if (piece.size < kMaxMessageSize) {
      if (auto* shrunk = static_cast<uint8_t*>(std::realloc(buffer.get(), piece.size))) {
        (void)buffer.release();
        buffer.reset(shrunk);
      }
    }
    piece.data = std::move(buffer);
    if (g_receive(info.rcv_sid, info.rcv_tsn, ntohl(info.rcv_ppid), std::move(piece), (flags & MSG_EOR) != 0)) return;
  }
}

// A piece of a message, `tsn` the first TSN of the message it belongs to;
// true when the channel it went to is now full.
bool PcCore::g_receive(uint16_t sid, uint32_t tsn, uint32_t ppid, Message piece, bool end) {
  auto it = g_assembly.find(sid);
  // A piece of another message: the one begun on this stream was abandoned by
  // the peer (a partially reliable channel), and usrsctp does not always say
  // so. What arrived of it goes; it never reaches the reader.
  if (it != g_assembly.end() && it->second.tsn != tsn) {
    g_assembly.erase(it);
    it = g_assembly.end();
  }
  if (it == g_assembly.end()) {
    if (end) return g_deliver(sid, ppid, std::move(piece));
    it = g_assembly.emplace(sid, Assembly{}).first;
    it->second.ppid = ppid;
    it->second.tsn = tsn;
  }
  Assembly& a = it->second;
  a.total += piece.size;
  if (a.total > kMaxMessageSize) {
    a.message = Message{};
  } else if (!a.message.data) {
    a.message = std::move(piece);
  } else if (piece.size) {
    auto* grown = static_cast<uint8_t*>(std::realloc(a.message.data.get(), a.total));
    if (!grown) std::abort();
    (void)a.message.data.release();
    a.message.data.reset(grown);
    std::memcpy(grown + a.message.size, piece.data.get(), piece.size);
    a.message.size = a.total;
  }
  if (!end) return false;
  Assembly done = std::move(a);
  g_assembly.erase(it);
  if (done.total > kMaxMessageSize) {
    Message marker;
    marker.size = done.total;
    marker.too_large = true;
    return g_deliver(sid, done.ppid, std::move(marker));
  }
  return g_deliver(sid, done.ppid, std::move(done.message));
}

// A whole message to its channel; true when that channel is now full.
bool PcCore::g_deliver(uint16_t sid, uint32_t ppid, Message message) {
  if (ppid == kPpidControl) {
    if (message.too_large) {
      QX_DEBUG(kTarget, "WebRTC data channel control message of {} bytes on stream {}: dropped", message.size, sid);
      return false;
    }
    g_control(sid, std::move(message));
    return false;
  }
  auto it = g_by_sid.find(sid);
  if (it == g_by_sid.end()) return false;
  auto& ch = it->second;
  if (!ch->detachable) return false;  // nobody can read it
  if (!ch->acked && !ch->local) ch->acked = true;
  if (ch->local) ch->acked = true;  // data from the peer implies it took our open
  switch (ppid) {
    case kPpidStringEmpty:
    case kPpidBinaryEmpty:
      if (!message.too_large) message = Message{};
      break;
    case kPpidString:
    case kPpidStringPartial:
    case kPpidBinary:
    case kPpidBinaryPartial: break;
    default: return false;
  }
  bool full = false;
  {
    std::lock_guard lock(ch->mu);
    if (ch->ended) return false;
    ch->received_bytes += message.charge();
    ch->messages.push_back(std::move(message));
    if (ch->received_bytes > kRecvHighWater) ch->receive_paused = true;
    full = ch->receive_paused;
  }
  wake_all(*ch);
  return full;
}

void PcCore::g_control(uint16_t sid, Message message) {
  if (message.size == 0) return;
  const std::span<const uint8_t> bytes(message.data.get(), message.size);
  if (bytes[0] == kDcepAck) {
    auto it = g_by_sid.find(sid);
    if (it != g_by_sid.end()) it->second->acked = true;
    return;
  }
  auto open = decode_open(bytes);
  if (!open) {
    QX_DEBUG(kTarget, "WebRTC data channel control message on stream {} is unreadable", sid);
    return;
  }
  if (auto it = g_by_sid.find(sid); it != g_by_sid.end()) {
    // The peer may open a stream again once it has reset it: what is left of
    // the old channel goes. An open on a stream still in use is not ours to take.
    if (!it->second->reset_in) {
      QX_DEBUG(kTarget, "WebRTC data channel open on stream {}, which is in use: ignored", sid);
      return;
    }
    g_forget(sid);
  }
  g_peer_reset_pending.erase(sid);  // reopened: the peer is done with the old channel
  bool offered = false;
  {
    std::lock_guard lock(mu);
    if (failed || closing || closed) return;
    offered = local_type == SdpType::Offer;
  }
  const size_t held = open->label.size() + open->protocol.size();
  if (offered || g_peer_open_bytes + held > kPeerOpenBudget) {
    // The offerer takes up no channel of the peer's, and no peer may hold more
    // than the budget in open channels: the stream is reset at once, and what
    // arrives on it is dropped (no channel takes it).
    QX_DEBUG(kTarget, "WebRTC data channel open on stream {} refused ({})", sid,
             offered ? "this side offered" : "too many open channels");
    g_resets.push_back(sid);
    g_retry_resets();
    return;
  }
  g_peer_open_bytes += held;
  auto ch = std::make_shared<ChannelCore>(weak_from_this(), options.detach_data_channels, std::move(*open), false);
  ch->sid = sid;
  ch->acked = true;
  g_by_sid[sid] = ch;
  {
    std::lock_guard lock(mu);
    channels.push_back(ch);
  }
  const uint8_t ack = kDcepAck;
  bool would_block = false;
  g_send(sid, kPpidControl, &ack, 1, nullptr, &would_block);
  post_event(data_channel_event(ch));
  channel_open(ch);
}

void PcCore::g_reset_stream(const std::shared_ptr<ChannelCore>& ch) {
  if (ch->sid < 0 || ch->reset_out) return;
  ch->reset_out = true;
  g_resets.push_back(uint16_t(ch->sid));
  g_retry_resets();
}

// Sends the outgoing stream resets waiting; one already under way makes them
// wait for the next tick.
void PcCore::g_retry_resets() {
  if (g_resets.empty() || g_stopped || !wire->sock || !g_assoc_up) return;
  std::vector<uint8_t> buffer(sizeof(sctp_reset_streams) + g_resets.size() * sizeof(uint16_t));
  auto* srs = reinterpret_cast<sctp_reset_streams*>(buffer.data());
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = uint16_t(g_resets.size());
  std::memcpy(buffer.data() + sizeof(sctp_reset_streams), g_resets.data(), g_resets.size() * sizeof(uint16_t));
  if (usrsctp_setsockopt(wire->sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer.data(), socklen_t(buffer.size())) ==
      0)
    g_resets.clear();
}

void PcCore::g_stream_reset(const uint16_t* list, size_t count, uint16_t flags) {
  if (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
  for (size_t i = 0; i < count; ++i) {
    const uint16_t sid = list[i];
    if (flags & SCTP_STREAM_RESET_INCOMING_SSN) g_peer_reset_pending.erase(sid);
    auto it = g_by_sid.find(sid);
    if (it == g_by_sid.end()) continue;
    auto ch = it->second;
    if ((flags & SCTP_STREAM_RESET_OUTGOING_SSN) && ch->reset_out && !ch->reset_in) {
      // Our side of a closed channel is reset. Not every peer resets its own
      // side in turn: the channel goes now, and its stream is only marked as
      // waiting for the peer's reset (or a new open on it).
      g_peer_reset_pending.insert(sid);
      g_forget(sid);
      continue;
    }
    if (flags & SCTP_STREAM_RESET_INCOMING_SSN) {
      // The peer closed the channel: reads end, and our side closes too.
      ch->reset_in = true;
      g_assembly.erase(sid);  // a message cut short by the reset never arrives
      {
        std::lock_guard lock(ch->mu);
        ch->end_locked(true);
      }
      wake_all(*ch);
      g_reset_stream(ch);
    }
    g_forget_if_done(sid);
  }
  g_fulfil_if_all_reset();
}

void PcCore::g_fulfil_if_all_reset() {
  if (g_by_sid.empty() && g_peer_reset_pending.empty()) fulfil(all_reset, true);
}

void PcCore::g_forget_if_done(uint16_t sid) {
  auto it = g_by_sid.find(sid);
  if (it != g_by_sid.end() && it->second->reset_in && it->second->reset_out) g_forget(sid);
  g_fulfil_if_all_reset();
}

// Lets go of the channel on `sid`: both sides have reset it (or the peer opens
// the stream again), so nothing more comes or goes on it.
void PcCore::g_forget(uint16_t sid) {
  auto it = g_by_sid.find(sid);
  if (it == g_by_sid.end()) return;
  auto ch = std::move(it->second);
  g_by_sid.erase(it);
  g_assembly.erase(sid);
  if (!ch->local) g_peer_open_bytes -= std::min(g_peer_open_bytes, ch->open.label.size() + ch->open.protocol.size());
  {
    std::lock_guard lock(ch->mu);
    ch->end_locked(true);
  }
  wake_all(*ch);
  std::lock_guard lock(mu);
  std::erase(channels, ch);
}

void PcCore::g_tick(int64_t now) {
  if (g_stopped) return;
  if (wire->ssl && g_handshake_started && !g_handshake_done) {
    if (now > g_handshake_deadline) return fail("DTLS handshake timed out");
    if (DTLSv1_handle_timeout(wire->ssl) < 0) return fail("DTLS handshake failed");
  }
  if (g_handshake_done && now - g_last_heard > kConsentLimitUs)
    return fail(fmt::format("consent expired: nothing heard from the peer for {} s", kConsentLimitUs / 1000000));
  if (!g_assoc_up) return;
  // usrsctp does not always wake the socket when messages become readable (a
  // forward TSN that frees messages held behind an abandoned one): the tick
  // looks for itself.
  if (!drain_posted.load() && (usrsctp_get_events(wire->sock) & SCTP_EVENT_READ)) g_drain();
  g_retry_resets();
  g_restore_window();
  if (!flush_posted.load()) {
    for (auto& [sid, ch] : g_by_sid) {
      std::lock_guard lock(ch->mu);
      if (!ch->outgoing.empty()) {
        loop->post([self = shared_from_this()] { self->g_flush(); });
        flush_posted.store(true);
        break;
      }
    }
  }
}

gboolean on_tick(gpointer) {
  static int64_t last = g_get_monotonic_time();
  const int64_t now = g_get_monotonic_time();
  const auto elapsed = uint32_t((now - last) / 1000);
  if (elapsed) {
    usrsctp_handle_timers(elapsed);
    last += int64_t(elapsed) * 1000;
  }
  std::vector<std::shared_ptr<PcCore>> live;
  live.reserve(registry().size());
  for (auto& [id, weak] : registry())
    if (auto pc = weak.lock()) live.push_back(std::move(pc));
  for (auto& pc : live) pc->g_tick(now);
  return G_SOURCE_CONTINUE;
}

// Ends the transport: when `graceful`, the channels' streams are reset (the
// peer sees each channel close) and the DTLS close alert goes out (the peer
// sees the connection end).
void PcCore::g_reset_all() {
  if (g_stopped) return;
  for (auto& [sid, ch] : g_by_sid)
    if (!ch->reset_out) {
      ch->reset_out = true;
      g_resets.push_back(sid);
    }
  g_retry_resets();
  g_fulfil_if_all_reset();
}

void PcCore::g_close(bool graceful) {
  if (!g_stopped) {
    if (graceful) g_reset_all();
    // The close alert goes out on a failure too, while DTLS still can send:
    // the peer learns at once that the connection is over.
    if (wire->ssl && g_handshake_done && SSL_shutdown(wire->ssl) < 0) ERR_clear_error();
  }
  g_stopped = true;
  g_assoc_up = false;
  g_by_sid.clear();
  g_assembly.clear();
  g_peer_reset_pending.clear();
  // The association goes now (its abort is not sent: DTLS has stopped); the
  // ICE agent and the DTLS session stay until the connection is released.
  if (wire->sock) {
    usrsctp_close(std::exchange(wire->sock, nullptr));
    usrsctp_deregister_address(reinterpret_cast<void*>(uintptr_t(id)));
    wire->address_registered = false;
  }
}

// ---- connecting ----

// Runs `job` on the GLib thread and waits for it; true when done.
asio::awaitable<bool> on_loop(Loop* loop, std::function<void()> job) {
  auto shot = std::make_shared<OneShot<bool>>();
  loop->post([shot, job = std::move(job)] {
    job();
    fulfil(shot, true);
  });
  co_return co_await take(shot);
}

// Ends the connection; a second call waits for the first.
asio::awaitable<void> close_peer(std::shared_ptr<PcCore> core, bool peer_closed) {
  bool graceful = false;
  {
    std::unique_lock lock(core->mu);
    if (core->closing || core->closed) {
      lock.unlock();
      auto waiting = take<bool>(core->close_done);
      co_await std::move(waiting);
      co_return;
    }
    core->closing = true;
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
    co_await proxy::within(kCloseWaitMs, std::move(resetting));
    auto reset = take<bool>(core->all_reset);
    co_await proxy::within(kResetWaitMs, std::move(reset));
  }
  auto closing = on_loop(core->loop, [core, graceful] { core->g_close(graceful); });
  co_await proxy::within(kCloseWaitMs, std::move(closing));
  std::vector<Task> out;
  {
    std::lock_guard lock(core->mu);
    core->closed = true;
    // A failed connection keeps "failed" as its last word: a "closed" after it
    // would hide why it ended from a reader that looks a moment later.
    if (core->failed) {
      out.push_back([weak = core->weak_from_this()]() -> asio::awaitable<void> {
        if (auto self = weak.lock()) self->release_handlers();
        co_return;
      });
    } else {
      core->report_state_locked(PeerConnectionState::Closed, out);
    }
  }
  core->post_all(std::move(out));
  fulfil(core->close_done, true);
}

// Adds every local address that passes the filter to the agent; libnice then
// gathers on those addresses only. False when none passed.
bool add_local_addresses(NiceAgent* agent, const std::function<bool(const asio::ip::address&)>& filter) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  std::vector<asio::ip::address> seen;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || !(it->ifa_flags & IFF_UP)) continue;
    asio::ip::address address;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      address = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      address = asio::ip::address_v6(bytes, sin6->sin6_scope_id);
    } else {
      continue;
    }
    if (std::find(seen.begin(), seen.end(), address) != seen.end() || !filter(address)) continue;
    seen.push_back(address);
    NiceAddress nice;
    nice_address_init(&nice);
    nice_address_set_from_sockaddr(&nice, it->ifa_addr);
    nice_agent_add_local_address(agent, &nice);
  }
  freeifaddrs(list);
  return !seen.empty();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An ICE server URL: scheme, host (resolved to an address), port, transport.
struct ServerUrl {
  std::string scheme;
  std::string address;
  uint16_t port = 0;
  std::string transport = "udp";
};

std::optional<ServerUrl> parse_server_url(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  ServerUrl out;
  out.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  const size_t query = rest.find('?');
  if (query != std::string_view::npos) {
    const std::string q = lower(rest.substr(query + 1));
    if (q.find("transport=tcp") != std::string::npos) out.transport = "tcp";
    rest = rest.substr(0, query);
  }
  std::string host;
  std::string port_text;
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(rest.substr(1, close - 1));
    if (close + 1 < rest.size() && rest[close + 1] == ':') port_text = std::string(rest.substr(close + 2));
  } else {
    const size_t c = rest.rfind(':');
    host = std::string(rest.substr(0, c));
    if (c != std::string_view::npos) port_text = std::string(rest.substr(c + 1));
  }
  int port = out.scheme == "turns" ? 5349 : 3478;
  if (!port_text.empty()) {
    port = std::atoi(port_text.c_str());
    if (port <= 0 || port > 65535) return std::nullopt;
  }
  out.port = uint16_t(port);
  // libnice takes addresses: host names are resolved here.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = "";
  const void* raw = found->ai_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr);
  inet_ntop(found->ai_family, raw, text, sizeof text);
  freeaddrinfo(found);
  out.address = text;
  return out;
}

// The agent and its one stream.
Status make_agent(PcCore& pc, const Configuration& configuration) {
  Wire* w = pc.wire;
  // Consent is tracked by the connection itself (kConsentLimitUs): libnice's
  // own check gives up after 10 s, which a peer starved of CPU for a moment
  // misses. The agent still answers the peer's consent checks.
  w->agent = nice_agent_new_full(pc.loop->context(), NICE_COMPATIBILITY_RFC5245, NiceAgentOption(0));
  if (!w->agent) return Error("ICE agent could not be made");
  // libnice's retransmission limit counts every request of a check, the first
  // one included.
  const guint requests = pc.options.max_binding_requests.value_or(kDefaultMaxBindingRequests);
  g_object_set(w->agent, "stun-max-retransmissions", std::max(requests, 1u), "ice-tcp", FALSE, "upnp", FALSE,
               "force-relay", configuration.ice_transport_policy == IceTransportPolicy::Relay, nullptr);
  w->stream = nice_agent_add_stream(w->agent, 1);
  if (!w->stream) return Error("ICE stream could not be made");
  bool have_stun = false;
  for (const IceServer& server : configuration.ice_servers) {
    for (const std::string& url : server.urls) {
      auto parsed = parse_server_url(url);
      if (!parsed) {
        QX_DEBUG(kTarget, "Unusable ICE server URL {}", url);
        continue;
      }
      if (parsed->scheme == "stun") {
        // libnice takes one STUN server.
        if (std::exchange(have_stun, true)) continue;
        g_object_set(w->agent, "stun-server", parsed->address.c_str(), "stun-server-port", guint(parsed->port),
                     nullptr);
      } else if (parsed->scheme == "turn" || parsed->scheme == "turns") {
        const NiceRelayType type = parsed->scheme == "turns"   ? NICE_RELAY_TYPE_TURN_TLS
                                   : parsed->transport == "tcp" ? NICE_RELAY_TYPE_TURN_TCP
                                                                : NICE_RELAY_TYPE_TURN_UDP;
        if (!nice_agent_set_relay_info(w->agent, w->stream, 1, parsed->address.c_str(), parsed->port,
                                       server.username.c_str(), server.credential.c_str(), type))
          QX_DEBUG(kTarget, "libnice refused the TURN server {}", url);
      } else {
        QX_DEBUG(kTarget, "Unsupported ICE server URL {}", url);
      }
    }
  }
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(w->agent, w->stream, &ufrag, &pwd)) return Error("ICE credentials missing");
  pc.ice_ufrag = ufrag;
  pc.ice_pwd = pwd;
  g_free(ufrag);
  g_free(pwd);
  const gpointer data = GUINT_TO_POINTER(pc.id);
  nice_agent_attach_recv(w->agent, w->stream, 1, pc.loop->context(), &on_datagram, data);
  g_signal_connect(w->agent, "new-candidate-full", G_CALLBACK(&on_new_candidate), data);
  g_signal_connect(w->agent, "candidate-gathering-done", G_CALLBACK(&on_gathering_done), data);
  g_signal_connect(w->agent, "component-state-changed", G_CALLBACK(&on_component_state), data);
  return ok();
}

// On the GLib thread, once both descriptions are in: the DTLS session in the
// role the descriptions gave us.
void make_session(PcCore& pc, bool client) {
  Wire* w = pc.wire;
  if (w->ssl) return;
  SSL* ssl = SSL_new(pc.loop->ssl_ctx());
  if (!ssl) return pc.fail("DTLS session could not be made");
  SSL_use_certificate(ssl, pc.cert.cert);
  SSL_use_PrivateKey(ssl, pc.cert.key);
  SSL_set_ex_data(ssl, pc.loop->ssl_index(), reinterpret_cast<void*>(uintptr_t(pc.id)));
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio, -1);
  BIO* wbio = BIO_new(datagram_method());
  BIO_set_data(wbio, w);
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl, kDtlsMtu);
  DTLS_set_link_mtu(ssl, kDtlsMtu);
  if (client)
    SSL_set_connect_state(ssl);
  else
    SSL_set_accept_state(ssl);
  w->ssl = ssl;
  pc.g_rbio = rbio;
  pc.g_dtls_client = client;
  pc.g_maybe_start_dtls();
}

class NativePeerConnection final : public PeerConnection {
 public:
  explicit NativePeerConnection(std::shared_ptr<PcCore> core) : core_(std::move(core)) {}
  ~NativePeerConnection() override { core_->end_channels(); }

  void on_ice_candidate(CandidateHandler handler) override {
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
      core_->channels.push_back(ch);
    }
    core_->loop->post([core = core_] { core->g_open_local_channels(); });
    co_return std::shared_ptr<DataChannel>(std::make_shared<NativeDataChannel>(ch));
  }

  asio::awaitable<Result<SessionDescription>> create_offer() override {
    if (closed()) co_return Error("peer connection is closed");
    co_return SessionDescription{SdpType::Offer, write_description(local(Setup::ActPass, "0"))};
  }

  asio::awaitable<Result<SessionDescription>> create_answer() override {
    if (closed()) co_return Error("peer connection is closed");
    std::optional<RemoteDescription> remote;
    {
      std::lock_guard lock(core_->mu);
      remote = core_->remote;
    }
    if (!remote) co_return Error("no remote offer to answer");
    // The offerer's "actpass" leaves the client role to us.
    const Setup setup = remote->setup == Setup::Active ? Setup::Passive : Setup::Active;
    co_return SessionDescription{SdpType::Answer,
                                 write_description(local(setup, remote->mid.empty() ? "0" : remote->mid))};
  }

  asio::awaitable<Status> set_local_description(SessionDescription description) override {
    if (closed()) co_return Error("peer connection is closed");
    if (description.type == SdpType::Rollback) co_return Error("rollback is not supported");
    const bool offer = description.type == SdpType::Offer;
    std::optional<RemoteDescription> remote;
    Setup setup = Setup::ActPass;
    {
      std::lock_guard lock(core_->mu);
      if (core_->local_type) co_return ok();  // the first one stays: no renegotiation
      if (!offer && !core_->remote) co_return Error("no remote offer to answer");
      core_->local_type = description.type;
      if (offer) {
        core_->local_setup = Setup::ActPass;
      } else {
        core_->local_setup = core_->remote->setup == Setup::Active ? Setup::Passive : Setup::Active;
        if (!core_->remote->mid.empty()) core_->local_mid = core_->remote->mid;
      }
      setup = core_->local_setup;
      remote = core_->remote;
    }
    auto starting = on_loop(core_->loop, [core = core_, offer, setup, remote] {
      if (core->g_stopped) return;
      const bool filter_passes_none = core->options.candidate_ip_filter &&
                                      !add_local_addresses(core->wire->agent, core->options.candidate_ip_filter);
      g_object_set(core->wire->agent, "controlling-mode", gboolean(offer), nullptr);
      if (filter_passes_none) {
        // No local address may be used: nothing is gathered.
        core->post_event(core->candidate_event(std::nullopt));
      } else {
        core->g_gathering = true;
        if (!nice_agent_gather_candidates(core->wire->agent, core->wire->stream)) {
          core->g_gathering = false;
          core->post_event(core->candidate_event(std::nullopt));
        }
      }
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
      if (core_->remote) {
        if (core_->remote->ice_ufrag != read->ice_ufrag || core_->remote->fingerprint != read->fingerprint)
          co_return Error("renegotiation is not supported");
        co_return ok();
      }
      if (offer && core_->local_type) co_return Error("an offer cannot answer our offer");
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
      nice_agent_set_remote_credentials(w->agent, w->stream, r.ice_ufrag.c_str(), r.ice_pwd.c_str());
      core->g_remote_port = r.sctp_port;
      for (const std::string& c : r.candidates) {
        const std::string line = "a=candidate:" + std::string(strip_candidate_prefix(c));
        NiceCandidate* cand = nice_agent_parse_remote_candidate_sdp(w->agent, w->stream, line.c_str());
        if (!cand) continue;
        GSList* list = g_slist_append(nullptr, cand);
        nice_agent_set_remote_candidates(w->agent, w->stream, 1, list);
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
      }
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
    if (!core_->options.multicast_dns && host.size() > kLocal.size() && host.ends_with(kLocal)) {
      QX_DEBUG(kTarget, "Ignoring remote ICE candidate with a multicast DNS name: {}", fields[4]);
      co_return ok();
    }
    const std::string line = "a=candidate:" + attribute;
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

  std::optional<uint32_t> cwnd() const {
    return core_->loop->run([core = core_] { return core->g_cwnd(); });
  }

 private:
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

class NativeStack final : public Stack {
 public:
  Result<std::shared_ptr<PeerConnection>> new_peer_connection(asio::any_io_executor runtime,
                                                              const SettingOptions& options,
                                                              const Configuration& configuration) override {
    auto loop = Loop::instance();
    if (!loop) return loop.error();
    auto cert = generate_certificate();
    if (!cert) return std::move(cert).error();
    auto core = std::make_shared<PcCore>(std::move(runtime), *loop, options, std::move(*cert),
                                         congestion_control_.load());
    core->policy = configuration.ice_transport_policy;
    core->id = next_id.fetch_add(1);
    RAND_bytes(reinterpret_cast<unsigned char*>(&core->session_id), sizeof core->session_id);
    core->session_id &= 0x3FFFFFFFFFFFFFFFull;
    auto* wire = new Wire();
    wire->id = core->id;
    core->wire = wire;
    LiveWires::get().add();
    // libnice's agent is safe to set up from this thread; nothing of it runs
    // on the GLib thread before gathering starts, which comes later from there.
    Status made = make_agent(*core, configuration);
    if (!made) return std::move(made).error();
    (*loop)->post([core] { registry()[core->id] = core; });
    return std::shared_ptr<PeerConnection>(std::make_shared<NativePeerConnection>(std::move(core)));
  }

  void set_congestion_control(bool enabled) override { congestion_control_.store(enabled); }

 private:
  std::atomic<bool> congestion_control_{true};
};

}  // namespace

std::shared_ptr<Stack> make_stack() { return std::make_shared<NativeStack>(); }

bool wait_until_released(std::chrono::milliseconds limit) {
  auto& live = LiveWires::get();
  std::unique_lock lock(live.mu);
  return live.cv.wait_for(lock, limit, [&] { return live.count == 0; });
}

std::optional<std::string> peer_certificate_pem(PeerConnection& pc) {
  auto* native = dynamic_cast<NativePeerConnection*>(&pc);
  if (!native) return std::nullopt;
  return native->peer_pem();
}

std::optional<uint32_t> congestion_window(PeerConnection& pc) {
  auto* native = dynamic_cast<NativePeerConnection*>(&pc);
  if (!native) return std::nullopt;
  return native->cwnd();
}

size_t held_channels(PeerConnection& pc) {
  auto* native = dynamic_cast<NativePeerConnection*>(&pc);
  if (!native) return 0;
  return native->held_channels();
}

void set_lossy_path(double loss, std::chrono::milliseconds delay) {
  path_loss_ppm.store(uint32_t(std::clamp(loss, 0.0, 1.0) * 1e6));
  path_delay_ms.store(uint32_t(std::max<int64_t>(0, delay.count())));
}

}  // namespace pvk_common::webrtc::native
