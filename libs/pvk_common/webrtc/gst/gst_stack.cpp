// The WebRTC stack on GStreamer's webrtcbin.
//
// Threads: webrtcbin, libnice, DTLS and SCTP call back on threads of their own.
// Those callbacks only record what happened (under the owning object's mutex)
// and queue work: handlers go to the peer connection's event queue, which runs
// them one after another as tasks on the connection's executor; calls into
// GStreamer that can block (state changes) go to one GLib main-loop thread of
// this process. Nothing calls back into webrtcbin from its own threads, which
// deadlocks it.
//
// Deviations from webrtcbin's defaults, each closing a gap of webrtcbin 1.22:
// - every peer connection gets its own freshly generated certificate (set on
//   its DTLS decoder as that element is added), where webrtcbin shares one per
//   process;
// - the advertised fingerprint is rewritten to the SHA-256 of that certificate
//   (webrtcbin hashes the whole PEM text, private key included);
// - the certificate the remote peer presents is checked against the remote
//   description's fingerprint when DTLS connects (webrtcbin checks nothing); a
//   mismatch stops the connection and reports "failed";
// - an empty binary message goes out as one zero byte with the standard "empty
//   binary" payload identifier (webrtcbin hands SCTP a buffer without memory,
//   which fails and closes the channel, under the "empty string" identifier);
// - libnice's consent freshness is on, so a peer that vanishes without a close
//   ends the connection as "failed" (webrtcbin's agent never checks that the
//   peer is still there);
// - remote data channels reach the data-channel handler in the order the peer
//   opened them (webrtcbin announces them from a thread per stream, in any
//   order);
// - close() closes the data channels first and then sends the DTLS close alert
//   (stopping the pipeline sends no close of any kind), then stops the
//   pipeline; a peer that receives the alert closes too and reports "closed".
//
// Not closed: webrtcbin's SCTP (usrsctp inside sctpenc/sctpdec) has no setting
// for congestion control, so set_congestion_control only records the switch.
#define GST_USE_UNSTABLE_API
#include "libs/pvk_common/webrtc/gst/gst_stack.h"

#include <gst/gst.h>
#include <gst/sctp/sctpsendmeta.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nice/agent.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/proxy_connect.h"
#include "libs/pvk_common/webrtc/async.h"
#include "libs/pvk_common/log/detached.h"
#include "libs/sys/thread_name.h"

namespace pvk_common::webrtc::gst {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "pvk_common::webrtc";

// How long close() waits for the data channels' closing handshakes before it
// stops the pipeline anyway.
constexpr uint64_t kChannelCloseWaitMs = 1000;
// How long close() waits for its DTLS close alert to be sent.
constexpr uint64_t kDtlsCloseWaitMs = 250;
// A writer waits while more than this is queued on a channel, until the queue
// has drained below the low mark.
constexpr guint64 kSendHighWater = 4 * 1024 * 1024;
constexpr guint64 kSendLowWater = 1024 * 1024;
// Binding requests per candidate pair when the options leave it unset.
constexpr uint16_t kDefaultMaxBindingRequests = 7;

Error gerror_text(std::string_view what, GError* err) {
  Error e(fmt::format("{}: {}", what, err && err->message ? err->message : "unknown error"));
  if (err) g_error_free(err);
  return e;
}

// ---- hand-overs through GLib ----

// GLib and GStreamer are not built for ThreadSanitizer, which so cannot see
// every lock by which they pass our data to another of their threads (a
// promise's reply, a signal's user data). Under it, `handed_over` (before the
// data goes to them) and `taken_over` (in the callback that gets it) show the
// hand-over; in other builds they do nothing.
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

// ---- the GStreamer thread ----

// gst_init and one GLib main loop thread, both once per process and never torn
// down (the thread runs until the process ends).
class GstLoop {
 public:
  static Result<GstLoop*> instance() {
    static std::once_flag once;
    static Result<GstLoop*> result = Error("GStreamer not initialised");
    std::call_once(once, [] {
      GError* err = nullptr;
      if (!gst_init_check(nullptr, nullptr, &err)) {
        result = gerror_text("GStreamer initialisation failed", err);
        return;
      }
      result = new GstLoop();
    });
    return result;
  }

  // Runs `job` on the loop thread, always later (never inline).
  void post(std::function<void()> job) {
    auto* heap = new std::function<void()>(std::move(job));
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }

 private:
  GstLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::thread([this] {
      sys::set_current_thread_name("gst-main-loop");
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
    }).detach();
  }
  GMainContext* context_;
  GMainLoop* loop_;
};

// libnice's consent freshness (RFC 7675): the agent asks the peer for consent
// every few seconds and fails the pair when none came for 30 s, so a peer that
// vanishes without a close ends the connection as "failed". It is an option
// fixed when the agent is constructed, and webrtcbin 1.22 constructs its agent
// without it and offers no way to pass it. Every libnice agent of this process
// is webrtcbin's: the agent class's property setter turns the option on as the
// agent is constructed.
GObjectClass* nice_agent_class = nullptr;
GParamSpec* consent_freshness = nullptr;
void (*nice_agent_set_property)(GObject*, guint, const GValue*, GParamSpec*) = nullptr;

void set_agent_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  if (pspec != consent_freshness) return nice_agent_set_property(object, id, value, pspec);
  GValue on = G_VALUE_INIT;
  g_value_init(&on, G_TYPE_BOOLEAN);
  g_value_set_boolean(&on, TRUE);
  nice_agent_set_property(object, id, &on, pspec);
  g_value_unset(&on);
}

void enable_consent_freshness() {
  static std::once_flag once;
  std::call_once(once, [] {
    nice_agent_class = G_OBJECT_CLASS(g_type_class_ref(NICE_TYPE_AGENT));
    consent_freshness = g_object_class_find_property(nice_agent_class, "consent-freshness");
    if (!consent_freshness) return;
    nice_agent_set_property = nice_agent_class->set_property;
    nice_agent_class->set_property = &set_agent_property;
  });
}

// The pipelines not yet released (stopped and unreferenced).
struct LivePipelines {
  std::mutex mu;
  std::condition_variable cv;
  size_t count = 0;

  // Never destroyed: the GStreamer thread, which runs on through the static
  // destructors at exit, may still be releasing a pipeline then.
  static LivePipelines& get() {
    static auto* live = new LivePipelines();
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

// ---- true sizes of long incoming messages ----

// The SCTP layer hands a long message over in pieces as they arrive (partial
// delivery, from 64 KiB on), and webrtcbin passes each piece on as a message
// of its own, so the size of such a message is lost by the time it is read.
// The SCTP decoder's input still shows it: each DATA chunk marks where a
// message begins and ends on its stream. The sizes of the messages over
// kLongMessage are kept per stream, in order, for the reader that meets one.
class LongMessages {
 public:
  static constexpr uint64_t kLongMessage = 65536;

  // One SCTP packet on the decoder's input.
  void packet(const uint8_t* p, size_t n) {
    constexpr size_t kCommonHeader = 12, kDataHeader = 16;
    constexpr uint8_t kData = 0, kEnd = 0x01, kBegin = 0x02;
    std::lock_guard lock(mu_);
    for (size_t at = kCommonHeader; at + 4 <= n;) {
      const uint8_t type = p[at], flags = p[at + 1];
      const size_t length = size_t(p[at + 2]) << 8 | p[at + 3];
      if (length < 4 || at + length > n) return;
      if (type == kData && length >= kDataHeader && first_time(be32(p + at + 4))) {
        const uint16_t stream = uint16_t(p[at + 8] << 8 | p[at + 9]);
        uint64_t& so_far = in_progress_[stream];
        if (flags & kBegin) so_far = 0;
        so_far += length - kDataHeader;
        if (flags & kEnd) {
          if (so_far > kLongMessage) {
            auto& sizes = sizes_[stream];
            if (sizes.size() == kKeptPerStream) sizes.pop_front();
            sizes.push_back(so_far);
          }
          in_progress_.erase(stream);
        }
      }
      at += (length + 3) & ~size_t(3);
    }
  }

  // The size of the oldest long message of `stream` not taken yet.
  std::optional<uint64_t> take(uint16_t stream) {
    std::lock_guard lock(mu_);
    auto it = sizes_.find(stream);
    if (it == sizes_.end() || it->second.empty()) return std::nullopt;
    const uint64_t size = it->second.front();
    it->second.pop_front();
    return size;
  }

 private:
  static constexpr size_t kKeptPerStream = 16;
  static constexpr size_t kRecentTsns = 8192;

  static uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

  // False for a chunk seen before (sent again by the peer).
  bool first_time(uint32_t tsn) {
    if (!seen_.insert(tsn).second) return false;
    recent_.push_back(tsn);
    if (recent_.size() > kRecentTsns) {
      seen_.erase(recent_.front());
      recent_.pop_front();
    }
    return true;
  }

  std::mutex mu_;
  std::unordered_map<uint16_t, uint64_t> in_progress_;
  std::unordered_map<uint16_t, std::deque<uint64_t>> sizes_;
  std::unordered_set<uint32_t> seen_;
  std::deque<uint32_t> recent_;
};

// ---- one-shot results handed over from foreign threads ----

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

// Runs `job` on the GStreamer thread and waits for it.
asio::awaitable<void> on_gst_thread(GstLoop* loop, std::function<void()> job) {
  auto shot = std::make_shared<OneShot<bool>>();
  loop->post([shot, job = std::move(job)] {
    job();
    fulfil(shot, true);
  });
  co_await take(shot);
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

// ---- certificates and fingerprints ----

struct Certificate {
  std::string pem;          // certificate and private key
  std::string fingerprint;  // SHA-256, "AB:CD:..."
};

std::string hex_colon(const unsigned char* data, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", data[i]);
  }
  return out;
}

// The digest of the certificate in `pem` with the SDP hash name `algorithm`
// ("sha-256", "sha-1", ...), as the SDP writes it.
Result<std::string> certificate_fingerprint(std::string_view pem, std::string_view algorithm) {
  std::string name;
  for (char c : algorithm)
    if (c != '-') name += char(std::toupper(static_cast<unsigned char>(c)));
  const EVP_MD* md = EVP_get_digestbyname(name.c_str());
  if (!md) return Error(fmt::format("unsupported fingerprint algorithm {}", algorithm));
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return Error("unreadable certificate");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const int ok = X509_digest(cert, md, digest, &len);
  X509_free(cert);
  if (!ok) return Error("certificate digest failed");
  return hex_colon(digest, len);
}

// A self-signed ECDSA P-256 certificate of its own for one peer connection.
Result<Certificate> generate_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return Error("DTLS key generation failed");
  X509* cert = X509_new();
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  bool ok = cert && X509_set_version(cert, 2) &&
            ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial & 0x7FFFFFFFFFFFFFFFull) &&
            X509_gmtime_adj(X509_getm_notBefore(cert), -86400) &&
            X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400) && X509_set_pubkey(cert, key);
  if (ok) {
    X509_NAME* name = X509_get_subject_name(cert);
    ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("WebRTC"), -1,
                                    -1, 0) &&
         X509_set_issuer_name(cert, name) && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  std::string pem;
  if (ok) {
    BIO* bio = BIO_new(BIO_s_mem());
    ok = PEM_write_bio_X509(bio, cert) && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    if (ok && n > 0) pem.assign(data, size_t(n));
    BIO_free(bio);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok || pem.empty()) return Error("DTLS certificate generation failed");
  auto fp = certificate_fingerprint(pem, "sha-256");
  if (!fp) return std::move(fp).error();
  return Certificate{std::move(pem), std::move(*fp)};
}

// ---- SDP text ----

struct Fingerprint {
  std::string algorithm;  // "sha-256"
  std::string value;      // "AB:CD:..."
};

std::vector<std::string_view> sdp_lines(std::string_view sdp) {
  std::vector<std::string_view> lines;
  while (!sdp.empty()) {
    size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    sdp.remove_prefix(nl + 1);
  }
  return lines;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The first fingerprint attribute (session or media level).
std::optional<Fingerprint> sdp_fingerprint(std::string_view sdp) {
  constexpr std::string_view kAttr = "a=fingerprint:";
  for (std::string_view line : sdp_lines(sdp)) {
    if (line.substr(0, kAttr.size()) != kAttr) continue;
    line.remove_prefix(kAttr.size());
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view value = line.substr(sp + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return Fingerprint{lower(line.substr(0, sp)), upper(value)};
  }
  return std::nullopt;
}

// Every fingerprint attribute replaced by the SHA-256 of our certificate.
std::string with_fingerprint(std::string_view sdp, const std::string& fingerprint) {
  constexpr std::string_view kAttr = "a=fingerprint:";
  std::string out;
  for (std::string_view line : sdp_lines(sdp)) {
    if (line.substr(0, kAttr.size()) == kAttr)
      out += fmt::format("{}sha-256 {}", kAttr, fingerprint);
    else
      out += line;
    out += "\r\n";
  }
  return out;
}

// The media identifications in m-line order.
std::vector<std::string> sdp_mids(std::string_view sdp) {
  std::vector<std::string> mids;
  constexpr std::string_view kMid = "a=mid:";
  for (std::string_view line : sdp_lines(sdp)) {
    if (line.substr(0, 2) == "m=") mids.emplace_back();
    if (line.substr(0, kMid.size()) == kMid && !mids.empty()) mids.back() = std::string(line.substr(kMid.size()));
  }
  return mids;
}

// Candidate text without "candidate:", split at spaces.
std::vector<std::string_view> candidate_fields(std::string_view attribute) {
  std::vector<std::string_view> fields;
  while (!attribute.empty()) {
    const size_t sp = attribute.find(' ');
    if (sp != 0) fields.push_back(attribute.substr(0, sp));
    if (sp == std::string_view::npos) break;
    attribute.remove_prefix(sp + 1);
  }
  return fields;
}

std::string_view strip_candidate_prefix(std::string_view text) {
  constexpr std::string_view kPrefix = "candidate:";
  if (text.size() >= kPrefix.size() && lower(text.substr(0, kPrefix.size())) == kPrefix)
    text.remove_prefix(kPrefix.size());
  return text;
}

bool ends_with_local(std::string_view host) {
  constexpr std::string_view kLocal = ".local";
  return host.size() > kLocal.size() && lower(host.substr(host.size() - kLocal.size())) == kLocal;
}

GstWebRTCSDPType gst_sdp_type(SdpType type) {
  switch (type) {
    case SdpType::Offer: return GST_WEBRTC_SDP_TYPE_OFFER;
    case SdpType::Pranswer: return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case SdpType::Answer: return GST_WEBRTC_SDP_TYPE_ANSWER;
    case SdpType::Rollback: return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  }
  return GST_WEBRTC_SDP_TYPE_OFFER;
}

// ---- ICE servers ----

// "stun:host:port" or "turn:host:port?transport=udp" (also with "//" after the
// scheme) split into scheme and the rest.
std::pair<std::string, std::string> split_url(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
  return {lower(url.substr(0, colon)), std::string(rest)};
}

std::string uri_escape(const std::string& s) {
  char* escaped = g_uri_escape_string(s.c_str(), nullptr, FALSE);
  std::string out(escaped);
  g_free(escaped);
  return out;
}

// ---- handler plumbing for GObject signals ----

template <class T>
gpointer weak_data(const std::shared_ptr<T>& p) {
  gpointer data = new std::weak_ptr<T>(p);
  handed_over(data);
  return data;
}
template <class T>
void free_weak(gpointer data, GClosure*) {
  taken_over(data);
  delete static_cast<std::weak_ptr<T>*>(data);
}
template <class T>
std::shared_ptr<T> lock_data(gpointer data) {
  taken_over(data);
  return static_cast<std::weak_ptr<T>*>(data)->lock();
}
template <class T, class F>
void connect(gpointer object, const char* signal, F callback, const std::shared_ptr<T>& target) {
  g_signal_connect_data(object, signal, G_CALLBACK(callback), weak_data(target), free_weak<T>, GConnectFlags(0));
}

// The nick of an enum property's current value ("connected", ...).
std::string enum_nick(GObject* object, const char* property) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), property);
  if (!spec || !G_IS_PARAM_SPEC_ENUM(spec)) return {};
  GValue value = G_VALUE_INIT;
  g_value_init(&value, spec->value_type);
  g_object_get_property(object, property, &value);
  GEnumValue* ev = g_enum_get_value(G_PARAM_SPEC_ENUM(spec)->enum_class, g_value_get_enum(&value));
  g_value_unset(&value);
  return ev ? ev->value_nick : "";
}

// ---- the objects ----

struct PcCore;

// A received message: webrtcbin's bytes, referenced rather than copied.
class Received {
 public:
  explicit Received(GBytes* bytes) : bytes_(bytes) {}  // takes the reference
  Received(Received&& o) noexcept : bytes_(std::exchange(o.bytes_, nullptr)) {}
  Received& operator=(Received&& o) noexcept {
    std::swap(bytes_, o.bytes_);
    return *this;
  }
  ~Received() {
    if (bytes_) g_bytes_unref(bytes_);
  }
  std::span<const uint8_t> span() const {
    gsize size = 0;
    const void* data = bytes_ ? g_bytes_get_data(bytes_, &size) : nullptr;
    return {static_cast<const uint8_t*>(data), size};
  }
  size_t size() const { return bytes_ ? g_bytes_get_size(bytes_) : 0; }

 private:
  GBytes* bytes_;
};

using Task = std::function<asio::awaitable<void>()>;

// One data channel of webrtcbin. `mu` (of WaitCore) guards the state below it;
// readers, writers and close() wait on it.
struct ChannelCore : detail::WaitCore {
  ChannelCore(GstWebRTCDataChannel* channel, std::weak_ptr<PcCore> owner, bool detach)
      : gst(channel), pc(std::move(owner)), detachable(detach) {
    gchar* l = nullptr;
    gboolean ord = TRUE;
    gint rt = -1, life = -1;
    g_object_get(gst, "label", &l, "ordered", &ord, "max-retransmits", &rt, "max-packet-lifetime", &life, nullptr);
    label = l ? l : "";
    g_free(l);
    is_ordered = ord;
    if (rt >= 0) max_retransmits = uint16_t(rt);
    if (life >= 0) max_packet_lifetime_ms = uint16_t(life);
    g_object_set(gst, "buffered-amount-low-threshold", kSendLowWater, nullptr);
  }
  ~ChannelCore() override { gst_object_unref(gst); }

  GstWebRTCDataChannel* const gst;
  const std::weak_ptr<PcCore> pc;
  const bool detachable;
  std::string label;
  bool is_ordered = true;
  std::optional<uint16_t> max_retransmits;
  std::optional<uint16_t> max_packet_lifetime_ms;

  // Guarded by mu.
  bool opened = false;           // webrtcbin reported it open
  bool open_queued = false;      // the open event is queued or ran
  bool open_dispatched = false;  // the open event ran
  Task open_handler;
  bool ended = false;       // no more reads or writes: closed here, reset by the peer, or the connection ended
  bool gst_closed = false;  // webrtcbin reported it closed
  bool send_blocked = false;
  bool open_held = false;  // opened before the remote certificate was checked
  std::deque<Received> messages;
};

// One peer connection: the pipeline with its webrtcbin and everything the
// callbacks share.
struct PcCore : std::enable_shared_from_this<PcCore> {
  PcCore(asio::any_io_executor executor, GstLoop* gst_loop, SettingOptions opts, Certificate certificate)
      : ex(std::move(executor)), loop(gst_loop), options(std::move(opts)), cert(std::move(certificate)) {}

  ~PcCore() {
    // Stopping joins webrtcbin's threads, so it happens on the GStreamer thread,
    // whichever thread lets go of the last reference.
    GstElement* p = pipeline;
    GstElement* enc = dtls_encoder;
    if (!p) return;
    loop->post([p, enc] {
      gst_element_set_state(p, GST_STATE_NULL);
      if (enc) gst_object_unref(enc);
      gst_object_unref(p);
      LivePipelines::get().remove();
    });
  }

  const asio::any_io_executor ex;
  GstLoop* const loop;
  const SettingOptions options;
  const Certificate cert;
  GstElement* pipeline = nullptr;  // owned
  GstElement* webrtc = nullptr;    // owned by the pipeline

  std::mutex mu;
  // Guarded by mu.
  PeerConnection::CandidateHandler candidate_handler;
  PeerConnection::DataChannelHandler channel_handler;
  PeerConnection::StateHandler state_handler;
  std::deque<Task> events;
  bool pumping = false;
  std::vector<std::shared_ptr<ChannelCore>> channels;
  // Remote channels go to the data-channel handler in the peer's opening
  // order, which is the order in which their streams first carried data (the
  // opening message comes first on each stream). webrtcbin announces them from
  // a thread per stream, in any order, so an announced channel waits until
  // every stream of its parity (the opening side's) that carried data before
  // its own has been handed on; the other parity is the local side's.
  std::vector<uint16_t> stream_order;                                   // stream ids, first data first
  std::vector<std::pair<uint16_t, std::shared_ptr<ChannelCore>>> announced;  // not handed on yet
  std::vector<uint16_t> handed_on;
  std::vector<std::string> local_mids;
  LongMessages long_messages;
  std::optional<Fingerprint> remote_fingerprint;
  std::optional<std::string> peer_pem;
  bool no_local_address = false;  // the filter passed no local address at all
  bool gathering_done = false;
  bool verified = false;  // the remote certificate matched the remote fingerprint
  bool failed = false;    // stopped on a failure (certificate mismatch)
  bool closing = false;
  bool closed = false;
  PeerConnectionState reported = PeerConnectionState::New;
  GstWebRTCPeerConnectionState gst_state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;  // webrtcbin's last
  std::vector<GstPromise*> pending_promises;  // referenced
  GstElement* dtls_encoder = nullptr;         // referenced; sends the DTLS close
  bool dtls_connected = false;
  // Set while close() waits for its DTLS close alert to leave.
  std::shared_ptr<OneShot<bool>> close_alert_sent;
  std::shared_ptr<OneShot<bool>> close_done = std::make_shared<OneShot<bool>>();

  // Queues `task` behind the connection's earlier events.
  void post_event(Task task) {
    bool start = false;
    {
      std::lock_guard lock(mu);
      start = queue_event_locked(std::move(task));
    }
    if (start) start_pump();
  }

  // With mu held: queues `task`; true when the caller must start the pump
  // (after letting go of mu).
  bool queue_event_locked(Task task) {
    events.push_back(std::move(task));
    return !std::exchange(pumping, true);
  }

  void start_pump() { asio::co_spawn(ex, pump(shared_from_this()), pvk_common::log::Detached{}); }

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
      PeerConnection::StateHandler handler;
      {
        std::lock_guard lock(self->mu);
        handler = self->state_handler;
      }
      if (handler) co_await handler(state);
      if (state == PeerConnectionState::Closed) {
        PeerConnection::CandidateHandler c;
        PeerConnection::DataChannelHandler d;
        PeerConnection::StateHandler s;
        std::lock_guard lock(self->mu);
        c = std::exchange(self->candidate_handler, {});
        d = std::exchange(self->channel_handler, {});
        s = std::exchange(self->state_handler, {});
      }
    });
  }

  void post_all(std::vector<Task> tasks) {
    for (auto& t : tasks) post_event(std::move(t));
  }

  // Ends every channel: reads give 0, writes fail.
  void end_channels() {
    std::vector<std::shared_ptr<ChannelCore>> all;
    {
      std::lock_guard lock(mu);
      all = channels;
    }
    for (auto& ch : all) {
      {
        std::lock_guard lock(ch->mu);
        ch->ended = true;
        ch->opened = false;
      }
      wake_all(*ch);
    }
  }

  void interrupt_promises() {
    std::vector<GstPromise*> promises;
    {
      std::lock_guard lock(mu);
      promises = pending_promises;
      for (GstPromise* p : promises) gst_promise_ref(p);
    }
    for (GstPromise* p : promises) {
      gst_promise_interrupt(p);
      gst_promise_unref(p);
    }
  }

  // On a foreign thread: the remote certificate did not match. Stops the
  // pipeline and reports "failed".
  void fail(std::string why) {
    std::vector<Task> out;
    {
      std::lock_guard lock(mu);
      if (failed || closing || closed) return;
      failed = true;
      report_state_locked(PeerConnectionState::Failed, out);
    }
    QX_DEBUG(kTarget, "WebRTC peer connection failed: {}", why);
    end_channels();
    interrupt_promises();
    GstElement* p = pipeline;
    gst_object_ref(p);
    loop->post([p] {
      gst_element_set_state(p, GST_STATE_NULL);
      gst_object_unref(p);
    });
    post_all(std::move(out));
  }

  std::shared_ptr<ChannelCore> add_channel(GstWebRTCDataChannel* channel);
  void channel_open(const std::shared_ptr<ChannelCore>& ch);

  // A stream carried its first data.
  void stream_seen(uint16_t id) {
    std::lock_guard lock(mu);
    if (std::find(stream_order.begin(), stream_order.end(), id) == stream_order.end()) stream_order.push_back(id);
  }

  // webrtcbin announced the remote channel `ch` on stream `id`: queues the
  // data-channel events of every announced channel whose turn has come.
  void channel_announced(uint16_t id, std::shared_ptr<ChannelCore> ch) {
    bool start = false;
    {
      std::lock_guard lock(mu);
      if (std::find(stream_order.begin(), stream_order.end(), id) == stream_order.end()) stream_order.push_back(id);
      announced.emplace_back(id, std::move(ch));
      bool blocked[2] = {false, false};
      for (uint16_t sid : stream_order) {
        const int parity = sid % 2;
        if (blocked[parity] || std::find(handed_on.begin(), handed_on.end(), sid) != handed_on.end()) continue;
        auto it = std::find_if(announced.begin(), announced.end(), [&](const auto& a) { return a.first == sid; });
        if (it == announced.end()) {
          blocked[parity] = true;
          continue;
        }
        handed_on.push_back(sid);
        start = queue_event_locked(data_channel_event(it->second)) || start;
        announced.erase(it);
      }
    }
    if (start) start_pump();
  }

  // The event that gives the remote channel `ch` to the data-channel handler.
  Task data_channel_event(std::shared_ptr<ChannelCore> ch);
};

// ---- channel callbacks (foreign threads) ----

void on_channel_open(GstWebRTCDataChannel*, gpointer data) {
  auto ch = lock_data<ChannelCore>(data);
  if (!ch) return;
  if (auto pc = ch->pc.lock()) pc->channel_open(ch);
}

void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
  auto ch = lock_data<ChannelCore>(data);
  if (!ch) return;
  {
    std::lock_guard lock(ch->mu);
    ch->gst_closed = true;
    ch->ended = true;
    ch->opened = false;
  }
  wake_all(*ch);
}

void on_channel_error(GstWebRTCDataChannel*, GError* err, gpointer data) {
  auto ch = lock_data<ChannelCore>(data);
  if (!ch) return;
  QX_DEBUG(kTarget, "WebRTC data channel {} error: {}", ch->label, err && err->message ? err->message : "");
}

void push_message(const std::shared_ptr<ChannelCore>& ch, Received message) {
  {
    std::lock_guard lock(ch->mu);
    if (ch->ended) return;
    ch->messages.push_back(std::move(message));
  }
  wake_all(*ch);
}

void on_channel_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto ch = lock_data<ChannelCore>(data);
  if (!ch || !ch->detachable) return;  // nobody can read it
  push_message(ch, Received(bytes ? g_bytes_ref(bytes) : nullptr));
}

void on_channel_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  auto ch = lock_data<ChannelCore>(data);
  if (!ch || !ch->detachable) return;
  push_message(ch, Received(text ? g_bytes_new(text, std::strlen(text)) : nullptr));
}

void on_buffered_low(GstWebRTCDataChannel*, gpointer data) {
  auto ch = lock_data<ChannelCore>(data);
  if (!ch) return;
  {
    std::lock_guard lock(ch->mu);
    ch->send_blocked = false;
  }
  wake_all(*ch);
}

// ---- the interface objects ----

// The size of the long message whose first piece, of `first` bytes, was just
// taken from the channel. Its later pieces are the channel's next messages (the
// SCTP layer delivers nothing else until the message is complete); the decoder
// has seen the message end by the time its last piece is queued.
asio::awaitable<uint64_t> whole_size(std::shared_ptr<ChannelCore> core, uint64_t first) {
  gint id = -1;
  g_object_get(core->gst, "id", &id, nullptr);
  auto pc = core->pc.lock();
  uint64_t seen = first;
  for (;;) {
    if (pc && id >= 0) {
      if (auto whole = pc->long_messages.take(uint16_t(id))) co_return std::max(*whole, seen);
    }
    auto waiting = detail::wait_on(core, [&] { return !core->messages.empty() || core->ended; });
    co_await std::move(waiting);
    std::lock_guard lock(core->mu);
    if (core->messages.empty()) co_return seen;  // the channel ended first
    seen += core->messages.front().size();
    core->messages.pop_front();
  }
}

class GstRawChannel final : public RawChannel {
 public:
  explicit GstRawChannel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}

  asio::awaitable<Result<size_t>> read(std::span<uint8_t> buffer) override {
    auto core = core_;
    for (;;) {
      auto waiting = detail::wait_on(core, [&] { return !core->messages.empty() || core->ended; });
      co_await std::move(waiting);
      Received message(nullptr);
      {
        std::lock_guard lock(core->mu);
        if (core->messages.empty()) {
          if (core->ended) co_return size_t(0);
          continue;
        }
        message = std::move(core->messages.front());
        core->messages.pop_front();
      }
      if (message.size() > buffer.size()) {
        uint64_t size = message.size();
        if (size > LongMessages::kLongMessage) size = co_await whole_size(core, size);
        co_return Error(fmt::format("data channel message of {} bytes does not fit the read buffer of {} bytes", size,
                                    buffer.size()));
      }
      std::copy(message.span().begin(), message.span().end(), buffer.begin());
      co_return message.size();
    }
  }

  asio::awaitable<Status> write(std::span<const uint8_t> message) override {
    auto core = core_;
    // Wait while the channel's send queue is over its high mark.
    auto waiting = detail::wait_on(core, [&] { return !core->send_blocked || core->ended; });
    co_await std::move(waiting);
    {
      std::lock_guard lock(core->mu);
      if (core->ended) co_return Error("data channel is closed");
      if (!core->opened) co_return Error("data channel is not open");
    }
    // An empty binary message is sent as webrtcbin's "empty" message kind.
    GBytes* bytes = message.empty() ? nullptr : g_bytes_new(message.data(), message.size());
    GError* err = nullptr;
    const gboolean sent = gst_webrtc_data_channel_send_data_full(core->gst, bytes, &err);
    if (bytes) g_bytes_unref(bytes);
    if (!sent) co_return gerror_text("data channel write failed", err);
    guint64 queued = 0;
    g_object_get(core->gst, "buffered-amount", &queued, nullptr);
    if (queued > kSendHighWater) {
      {
        std::lock_guard lock(core->mu);
        core->send_blocked = true;
      }
      // The low mark may have been crossed before the flag was set.
      g_object_get(core->gst, "buffered-amount", &queued, nullptr);
      if (queued <= kSendLowWater) {
        {
          std::lock_guard lock(core->mu);
          core->send_blocked = false;
        }
        wake_all(*core);
      }
    }
    co_return ok();
  }

 private:
  std::shared_ptr<ChannelCore> core_;
};

class GstDataChannel final : public DataChannel {
 public:
  explicit GstDataChannel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}

  std::string label() const override { return core_->label; }
  bool ordered() const override { return core_->is_ordered; }
  std::optional<uint16_t> max_retransmits() const override { return core_->max_retransmits; }
  std::optional<uint16_t> max_packet_lifetime_ms() const override { return core_->max_packet_lifetime_ms; }

  void on_open(std::function<asio::awaitable<void>()> handler) override {
    bool run_now = false;
    {
      std::lock_guard lock(core_->mu);
      core_->open_handler = std::move(handler);
      run_now = core_->open_dispatched;
    }
    if (!run_now) return;
    // Already open: the handler runs at once, as the connection's next event.
    if (auto pc = core_->pc.lock()) pc->post_event(open_task(core_));
  }

  asio::awaitable<Status> close() override {
    {
      std::lock_guard lock(core_->mu);
      if (core_->ended) co_return ok();
      core_->ended = true;
      core_->opened = false;
    }
    wake_all(*core_);
    gst_webrtc_data_channel_close(core_->gst);
    co_return ok();
  }

  Result<std::shared_ptr<RawChannel>> detach() override {
    if (!core_->detachable) return Error("data channels are not detached in this stack's settings");
    std::lock_guard lock(core_->mu);
    if (!core_->opened) return Error("data channel is not open");
    return std::shared_ptr<RawChannel>(std::make_shared<GstRawChannel>(core_));
  }

  // The task that runs the channel's open handler (taken, so it runs once).
  static Task open_task(std::shared_ptr<ChannelCore> ch) {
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

 private:
  std::shared_ptr<ChannelCore> core_;
};

void PcCore::channel_open(const std::shared_ptr<ChannelCore>& ch) {
  bool hold = false;
  {
    std::lock_guard lock(mu);
    if (failed || closed) return;
    hold = !verified;
  }
  {
    std::lock_guard lock(ch->mu);
    if (ch->ended) return;
    // webrtcbin may open a channel before the remote certificate was checked:
    // it opens for us once the check has passed.
    ch->open_held = hold;
    if (hold) return;
    ch->opened = true;
    if (ch->open_queued) return;
    ch->open_queued = true;
  }
  wake_all(*ch);
  post_event(GstDataChannel::open_task(ch));
}

std::shared_ptr<ChannelCore> PcCore::add_channel(GstWebRTCDataChannel* channel) {
  auto ch = std::make_shared<ChannelCore>(channel, weak_from_this(), options.detach_data_channels);
  connect(channel, "on-open", &on_channel_open, ch);
  connect(channel, "on-close", &on_channel_close, ch);
  connect(channel, "on-error", &on_channel_error, ch);
  connect(channel, "on-message-data", &on_channel_data, ch);
  connect(channel, "on-message-string", &on_channel_string, ch);
  connect(channel, "on-buffered-amount-low", &on_buffered_low, ch);
  std::lock_guard lock(mu);
  channels.push_back(ch);
  return ch;
}

Task PcCore::data_channel_event(std::shared_ptr<ChannelCore> ch) {
  return [weak = weak_from_this(), ch]() -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    PeerConnection::DataChannelHandler handler;
    {
      std::lock_guard lock(self->mu);
      handler = self->channel_handler;
    }
    if (handler) co_await handler(std::make_shared<GstDataChannel>(ch));
  };
}

asio::awaitable<void> close_peer(std::shared_ptr<PcCore> core, bool peer_closed);

// ---- webrtcbin callbacks (foreign threads) ----

void on_ice_candidate(GstElement*, guint mline, gchar* text, gpointer data) {
  auto pc = lock_data<PcCore>(data);
  if (!pc || !text) return;
  const std::string attribute(strip_candidate_prefix(text));
  if (attribute.empty()) return;
  const auto fields = candidate_fields(attribute);
  // foundation component transport priority address port "typ" type ...
  if (fields.size() < 8 || lower(fields[2]) != "udp") return;
  if (fields[7] == "host" && pc->options.candidate_ip_filter) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(fields[4]), ec);
    if (ec || !pc->options.candidate_ip_filter(address)) return;
  }
  IceCandidate candidate;
  candidate.attribute = attribute;
  candidate.sdp_mline_index = uint16_t(mline);
  {
    std::lock_guard lock(pc->mu);
    if (pc->no_local_address || pc->gathering_done) return;
    if (mline < pc->local_mids.size()) candidate.sdp_mid = pc->local_mids[mline];
  }
  pc->post_event([weak = std::weak_ptr<PcCore>(pc), candidate]() -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    PeerConnection::CandidateHandler handler;
    {
      std::lock_guard lock(self->mu);
      handler = self->candidate_handler;
    }
    if (handler) co_await handler(candidate);
  });
}

void on_gathering_state(GObject* object, GParamSpec*, gpointer data) {
  auto pc = lock_data<PcCore>(data);
  if (!pc) return;
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(object, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  {
    std::lock_guard lock(pc->mu);
    if (pc->gathering_done) return;
    pc->gathering_done = true;
  }
  pc->post_event([weak = std::weak_ptr<PcCore>(pc)]() -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    PeerConnection::CandidateHandler handler;
    {
      std::lock_guard lock(self->mu);
      handler = self->candidate_handler;
    }
    if (handler) co_await handler(std::nullopt);
  });
}

// Reports webrtcbin's last connection state, as far as this stack lets it
// through.
void apply_connection_state(const std::shared_ptr<PcCore>& pc) {
  std::vector<Task> out;
  {
    std::lock_guard lock(pc->mu);
    // Closing and certificate failures are reported by this stack itself.
    if (pc->failed || pc->closing || pc->closed) return;
    switch (pc->gst_state) {
      case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: pc->report_state_locked(PeerConnectionState::New, out); break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
        pc->report_state_locked(PeerConnectionState::Connecting, out);
        break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
        // Connected only once the remote certificate passed the check.
        if (pc->verified) pc->report_state_locked(PeerConnectionState::Connected, out);
        break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
        pc->report_state_locked(PeerConnectionState::Disconnected, out);
        break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
        pc->report_state_locked(PeerConnectionState::Failed, out);
        break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: break;
    }
  }
  pc->post_all(std::move(out));
}

// webrtcbin notifies with its lock released, so its property can be read here
// (and only here: elsewhere reading it takes webrtcbin's lock).
void on_connection_state(GObject* object, GParamSpec*, gpointer data) {
  auto pc = lock_data<PcCore>(data);
  if (!pc) return;
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(object, "connection-state", &state, nullptr);
  {
    std::lock_guard lock(pc->mu);
    pc->gst_state = state;
  }
  apply_connection_state(pc);
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto pc = lock_data<PcCore>(data);
  if (!pc || !channel) return;
  {
    std::lock_guard lock(pc->mu);
    if (pc->failed || pc->closing || pc->closed) return;
  }
  auto ch = pc->add_channel(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)));
  gint id = -1;
  g_object_get(channel, "id", &id, nullptr);
  pc->channel_announced(uint16_t(id), ch);
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(channel, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) pc->channel_open(ch);
}

// The DTLS decoder's connection state: check the remote certificate once DTLS
// has connected.
void on_dtls_state(GObject* object, GParamSpec*, gpointer data) {
  auto pc = lock_data<PcCore>(data);
  if (!pc) return;
  const std::string state = enum_nick(object, "connection-state");
  if (state == "closed") {
    // The peer sent its close alert: the connection has ended.
    {
      std::lock_guard lock(pc->mu);
      if (!pc->dtls_connected || pc->failed || pc->closing || pc->closed) return;
    }
    QX_DEBUG(kTarget, "WebRTC peer closed the DTLS connection");
    asio::co_spawn(pc->ex, close_peer(pc, true), pvk_common::log::Detached{});
    return;
  }
  if (state != "connected") return;
  gchar* pem = nullptr;
  g_object_get(object, "peer-pem", &pem, nullptr);
  const std::string peer = pem ? pem : "";
  g_free(pem);
  std::optional<Fingerprint> expected;
  {
    std::lock_guard lock(pc->mu);
    pc->peer_pem = peer;
    pc->dtls_connected = true;
    expected = pc->remote_fingerprint;
  }
  if (!expected) return pc->fail("no remote fingerprint to check the DTLS certificate against");
  auto actual = certificate_fingerprint(peer, expected->algorithm);
  if (!actual) return pc->fail(fmt::format("remote DTLS certificate: {}", actual.error()));
  if (*actual != expected->value) return pc->fail("remote DTLS certificate does not match the remote fingerprint");
  std::vector<std::shared_ptr<ChannelCore>> channels;
  {
    std::lock_guard lock(pc->mu);
    pc->verified = true;
    channels = pc->channels;
  }
  // webrtcbin may have reported "connected", and opened channels, before the
  // check finished.
  apply_connection_state(pc);
  for (auto& ch : channels) {
    bool held = false;
    {
      std::lock_guard lock(ch->mu);
      held = std::exchange(ch->open_held, false);
    }
    if (held) pc->channel_open(ch);
  }
}

// Payload identifiers of an empty binary message: the standard one, and the
// one webrtcbin 1.22 sends (the standard's "empty string").
constexpr guint32 kPpidBinaryEmpty = 57;
constexpr guint32 kPpidWebrtcbinBinaryEmpty = 56;

// On the SCTP encoder's input: an empty binary message becomes the single zero
// byte with the standard payload identifier. webrtcbin reads both empty kinds
// as an empty message.
GstPadProbeReturn fill_empty_message(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer || gst_buffer_get_size(buffer) != 0) return GST_PAD_PROBE_OK;
  GstSctpSendMeta* meta = gst_sctp_buffer_get_send_meta(buffer);
  if (!meta || meta->ppid != kPpidWebrtcbinBinaryEmpty) return GST_PAD_PROBE_OK;
  buffer = gst_buffer_make_writable(buffer);
  meta = gst_sctp_buffer_get_send_meta(buffer);
  if (meta) meta->ppid = kPpidBinaryEmpty;
  GstMemory* zero = gst_allocator_alloc(nullptr, 1, nullptr);
  GstMapInfo map;
  if (gst_memory_map(zero, &map, GST_MAP_WRITE)) {
    map.data[0] = 0;
    gst_memory_unmap(zero, &map);
  }
  gst_buffer_append_memory(buffer, zero);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

// On the ICE sink's input, while close() waits for its DTLS close alert: the
// alert is sent here, at once, and close() is told. (Left to the sink, it could
// still be waiting there when the pipeline stops, and be dropped.)
GstPadProbeReturn on_ice_output(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  constexpr guint8 kAlertRecord = 21;
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  guint8 type = 0;
  if (!buffer || gst_buffer_extract(buffer, 0, &type, 1) != 1 || type != kAlertRecord) return GST_PAD_PROBE_OK;
  auto pc = lock_data<PcCore>(data);
  if (!pc) return GST_PAD_PROBE_OK;
  std::shared_ptr<OneShot<bool>> shot;
  {
    std::lock_guard lock(pc->mu);
    shot = pc->close_alert_sent;
  }
  if (!shot) return GST_PAD_PROBE_OK;
  GstElement* sink = GST_ELEMENT(gst_pad_get_parent(pad));
  if (!sink) return GST_PAD_PROBE_OK;
  NiceAgent* agent = nullptr;
  guint stream = 0, component = 0;
  g_object_get(sink, "agent", &agent, "stream", &stream, "component", &component, nullptr);
  gst_object_unref(sink);
  if (!agent) return GST_PAD_PROBE_OK;
  GstMapInfo map;
  bool sent = false;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    sent = nice_agent_send(agent, stream, component, guint(map.size), reinterpret_cast<const gchar*>(map.data)) >= 0;
    gst_buffer_unmap(buffer, &map);
  }
  g_object_unref(agent);
  fulfil(shot, true);
  return sent ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

void on_sctpenc_pad(GstElement*, GstPad* pad, gpointer) {
  if (GST_PAD_DIRECTION(pad) == GST_PAD_SINK)
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &fill_empty_message, nullptr, nullptr);
}

// The SCTP decoder adds a pad for a stream when its first data arrives, on the
// one thread that takes the association's input: the order of the calls is
// the order of arrival.
void on_sctpdec_pad(GstElement*, GstPad* pad, gpointer data) {
  unsigned id = 0;
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || std::sscanf(GST_PAD_NAME(pad), "src_%u", &id) != 1 || id > 0xFFFF)
    return;
  if (auto pc = lock_data<PcCore>(data)) pc->stream_seen(uint16_t(id));
}

// On the SCTP decoder's input: the packet's DATA chunks, for the sizes of long
// messages.
GstPadProbeReturn on_sctp_input(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  auto pc = lock_data<PcCore>(data);
  GstMapInfo map;
  if (!buffer || !pc || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  pc->long_messages.packet(map.data, map.size);
  gst_buffer_unmap(buffer, &map);
  return GST_PAD_PROBE_OK;
}

void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  auto pc = lock_data<PcCore>(data);
  if (!pc) return;
  GstElementFactory* factory = gst_element_get_factory(element);
  const std::string_view kind = factory ? GST_OBJECT_NAME(factory) : "";
  if (kind == "sctpenc") {
    g_signal_connect(element, "pad-added", G_CALLBACK(&on_sctpenc_pad), nullptr);
    return;
  }
  if (kind == "sctpdec") {
    connect(element, "pad-added", &on_sctpdec_pad, pc);
    GstPad* sink = gst_element_get_static_pad(element, "sink");
    if (sink) {
      gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, &on_sctp_input, weak_data(pc),
                        [](gpointer d) { free_weak<PcCore>(d, nullptr); });
      gst_object_unref(sink);
    }
    return;
  }
  if (kind == "dtlsenc") {
    std::lock_guard lock(pc->mu);
    if (!pc->dtls_encoder) pc->dtls_encoder = GST_ELEMENT(gst_object_ref(element));
    return;
  }
  if (kind == "nicesink") {
    GstPad* sink = gst_element_get_static_pad(element, "sink");
    if (sink) {
      gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, &on_ice_output, weak_data(pc),
                        [](gpointer d) { free_weak<PcCore>(d, nullptr); });
      gst_object_unref(sink);
    }
    return;
  }
  if (kind != "dtlssrtpdec") return;
  // The decoder holds the DTLS agent (and its certificate) of the pair.
  g_object_set(element, "pem", pc->cert.pem.c_str(), nullptr);
  connect(element, "notify::connection-state", &on_dtls_state, pc);
}

GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gst_message_parse_error(message, &err, nullptr);
    QX_DEBUG(kTarget, "GStreamer error from {}: {}", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
             err && err->message ? err->message : "");
    if (err) g_error_free(err);
  }
  return GST_BUS_DROP;
}

// ---- promises ----

struct Reply {
  GstPromiseResult result = GST_PROMISE_RESULT_PENDING;
  GstStructure* structure = nullptr;  // owned copy
};

struct ReplyShot : OneShot<Reply> {
  ~ReplyShot() override {
    if (value && value->structure) gst_structure_free(value->structure);
  }
};

// Emits `emit(promise)` and waits for webrtcbin's reply: the reply structure
// (null on a bare success) or an error.
asio::awaitable<Result<GstStructure*>> await_promise(std::shared_ptr<PcCore> pc, std::shared_ptr<ReplyShot>& keep,
                                                     std::function<void(GstPromise*)> emit) {
  auto shot = std::make_shared<ReplyShot>();
  keep = shot;
  auto* held = new std::shared_ptr<ReplyShot>(shot);
  handed_over(held);
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        taken_over(data);
        auto& s = *static_cast<std::shared_ptr<ReplyShot>*>(data);
        Reply reply;
        reply.result = gst_promise_wait(p);
        if (reply.result == GST_PROMISE_RESULT_REPLIED) {
          const GstStructure* st = gst_promise_get_reply(p);
          if (st) reply.structure = gst_structure_copy(st);
        }
        fulfil<Reply>(s, reply);
      },
      held, [](gpointer data) {
        taken_over(data);
        delete static_cast<std::shared_ptr<ReplyShot>*>(data);
      });
  {
    std::lock_guard lock(pc->mu);
    if (pc->closed || pc->failed) {
      gst_promise_unref(promise);
      co_return Error("peer connection is closed");
    }
    pc->pending_promises.push_back(gst_promise_ref(promise));
  }
  emit(promise);
  auto waiting = take<Reply>(shot);
  Reply reply = co_await std::move(waiting);
  {
    std::lock_guard lock(pc->mu);
    auto& v = pc->pending_promises;
    auto it = std::find(v.begin(), v.end(), promise);
    if (it != v.end()) {
      gst_promise_unref(*it);
      v.erase(it);
    }
  }
  gst_promise_unref(promise);
  if (reply.result != GST_PROMISE_RESULT_REPLIED) co_return Error("peer connection is closed");
  if (reply.structure && gst_structure_has_field(reply.structure, "error")) {
    GError* err = nullptr;
    gst_structure_get(reply.structure, "error", G_TYPE_ERROR, &err, nullptr);
    co_return gerror_text("webrtcbin", err);
  }
  co_return reply.structure;
}

asio::awaitable<bool> wait_channels_closed(std::vector<std::shared_ptr<ChannelCore>> channels) {
  for (auto& ch : channels) {
    auto waiting = detail::wait_on(ch, [&] { return ch->gst_closed; });
    co_await std::move(waiting);
  }
  co_return true;
}

// Ends the connection: closes the data channels (their closing handshakes tell
// the peer), sends the DTLS close alert (which tells the peer that the
// connection has ended), stops the pipeline and reports "closed". When the peer
// has closed already, nothing is sent. A second call waits for the first.
asio::awaitable<void> close_peer(std::shared_ptr<PcCore> core, bool peer_closed) {
  std::vector<std::shared_ptr<ChannelCore>> channels;
  bool stopped = false;
  GstElement* encoder = nullptr;
  std::shared_ptr<OneShot<bool>> alert_sent;
  {
    std::unique_lock lock(core->mu);
    if (core->closing || core->closed) {
      lock.unlock();
      auto waiting = take<bool>(core->close_done);
      co_await std::move(waiting);
      co_return;
    }
    core->closing = true;
    channels = core->channels;
    stopped = core->failed || peer_closed;
    if (!stopped && core->dtls_connected && core->dtls_encoder) {
      encoder = GST_ELEMENT(gst_object_ref(core->dtls_encoder));
      alert_sent = core->close_alert_sent = std::make_shared<OneShot<bool>>();
    }
  }
  if (!stopped) {
    // Stopping the pipeline sends nothing to the peer: close the channels
    // first, so that the peer sees them end.
    std::vector<std::shared_ptr<ChannelCore>> closing;
    for (auto& ch : channels) {
      bool open = false;
      {
        std::lock_guard lock(ch->mu);
        open = !ch->gst_closed && (ch->opened || ch->open_queued);
        ch->ended = true;
        ch->opened = false;
      }
      wake_all(*ch);
      if (!open) continue;
      gst_webrtc_data_channel_close(ch->gst);
      closing.push_back(ch);
    }
    auto all_closed = wait_channels_closed(std::move(closing));
    co_await proxy::within(kChannelCloseWaitMs, std::move(all_closed));
  }
  if (encoder) {
    // The end of the encoder's input makes it send the DTLS close alert.
    core->loop->post([encoder] {
      gst_element_send_event(encoder, gst_event_new_eos());
      gst_object_unref(encoder);
    });
    auto sent = take<bool>(alert_sent);
    co_await proxy::within(kDtlsCloseWaitMs, std::move(sent));
  }
  core->interrupt_promises();
  GstElement* pipeline = core->pipeline;
  auto stop = on_gst_thread(core->loop, [pipeline] { gst_element_set_state(pipeline, GST_STATE_NULL); });
  co_await std::move(stop);
  core->end_channels();
  std::vector<Task> out;
  {
    std::lock_guard lock(core->mu);
    core->closed = true;
    core->report_state_locked(PeerConnectionState::Closed, out);
  }
  core->post_all(std::move(out));
  fulfil(core->close_done, true);
}

class GstPeerConnection final : public PeerConnection {
 public:
  explicit GstPeerConnection(std::shared_ptr<PcCore> core) : core_(std::move(core)) {}
  ~GstPeerConnection() override {
    core_->end_channels();
    core_->interrupt_promises();
  }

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
    // webrtcbin needs a stream id for negotiated channels, which the interface
    // does not carry.
    if (init.negotiated) co_return Error("negotiated data channels are not supported");
    if (closed()) co_return Error("peer connection is closed");
    GstStructure* opts = gst_structure_new("data-channel-options", "ordered", G_TYPE_BOOLEAN, gboolean(init.ordered),
                                           "protocol", G_TYPE_STRING, init.protocol.c_str(), nullptr);
    if (init.max_retransmits) gst_structure_set(opts, "max-retransmits", G_TYPE_INT, gint(*init.max_retransmits), nullptr);
    if (init.max_packet_lifetime_ms)
      gst_structure_set(opts, "max-packet-lifetime", G_TYPE_INT, gint(*init.max_packet_lifetime_ms), nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(core_->webrtc, "create-data-channel", label.c_str(), opts, &channel);
    gst_structure_free(opts);
    if (!channel) co_return Error(fmt::format("webrtcbin refused the data channel {}", label));
    auto ch = core_->add_channel(channel);
    co_return std::shared_ptr<DataChannel>(std::make_shared<GstDataChannel>(ch));
  }

  asio::awaitable<Result<SessionDescription>> create_offer() override {
    auto made = create("create-offer", "offer", SdpType::Offer);
    co_return co_await std::move(made);
  }
  asio::awaitable<Result<SessionDescription>> create_answer() override {
    auto made = create("create-answer", "answer", SdpType::Answer);
    co_return co_await std::move(made);
  }

  asio::awaitable<Status> set_local_description(SessionDescription description) override {
    description.sdp = with_fingerprint(description.sdp, core_->cert.fingerprint);
    {
      std::lock_guard lock(core_->mu);
      core_->local_mids = sdp_mids(description.sdp);
    }
    auto set = set_description("set-local-description", std::move(description));
    co_return co_await std::move(set);
  }

  asio::awaitable<Status> set_remote_description(SessionDescription description) override {
    // The remote certificate is checked against the fingerprint in force when
    // DTLS connects, which may happen as soon as webrtcbin has the description:
    // it is in force from before, and the previous one comes back when
    // webrtcbin refuses the description.
    std::optional<Fingerprint> previous;
    const bool replaces = description.type != SdpType::Rollback;
    if (replaces) {
      auto fp = sdp_fingerprint(description.sdp);
      if (!fp) co_return Error("remote description carries no DTLS fingerprint");
      std::lock_guard lock(core_->mu);
      previous = std::exchange(core_->remote_fingerprint, std::move(fp));
    }
    auto set = set_description("set-remote-description", std::move(description));
    Status st = co_await std::move(set);
    if (!st && replaces) {
      std::lock_guard lock(core_->mu);
      core_->remote_fingerprint = std::move(previous);
    }
    co_return st;
  }

  asio::awaitable<Status> add_ice_candidate(std::string candidate, uint16_t sdp_mline_index) override {
    if (closed()) co_return Error("peer connection is closed");
    const std::string attribute(strip_candidate_prefix(candidate));
    if (attribute.empty()) co_return ok();  // end of candidates: nothing to do
    const auto fields = candidate_fields(attribute);
    if (fields.size() < 8) co_return Error(fmt::format("malformed ICE candidate: {}", candidate));
    if (!core_->options.multicast_dns && ends_with_local(fields[4])) {
      QX_DEBUG(kTarget, "Ignoring remote ICE candidate with a multicast DNS name: {}", fields[4]);
      co_return ok();
    }
    const std::string text = "candidate:" + attribute;
    g_signal_emit_by_name(core_->webrtc, "add-ice-candidate", guint(sdp_mline_index), text.c_str());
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

 private:
  bool closed() const {
    std::lock_guard lock(core_->mu);
    return core_->closed || core_->closing || core_->failed;
  }

  asio::awaitable<Result<SessionDescription>> create(const char* signal, const char* field, SdpType type) {
    GstElement* webrtc = core_->webrtc;
    std::shared_ptr<ReplyShot> keep;
    auto waiting = await_promise(core_, keep, [webrtc, signal](GstPromise* promise) {
      g_signal_emit_by_name(webrtc, signal, nullptr, promise);
    });
    auto reply = co_await std::move(waiting);
    if (!reply) co_return std::move(reply).error();
    GstWebRTCSessionDescription* desc = nullptr;
    if (!*reply || !gst_structure_get(*reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) || !desc)
      co_return Error(fmt::format("webrtcbin gave no {}", field));
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    SessionDescription out{type, with_fingerprint(text, core_->cert.fingerprint)};
    g_free(text);
    gst_webrtc_session_description_free(desc);
    co_return out;
  }

  asio::awaitable<Status> set_description(const char* signal, SessionDescription description) {
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp) != GST_SDP_OK || !sdp)
      co_return Error("unreadable session description");
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(gst_sdp_type(description.type), sdp);
    GstElement* webrtc = core_->webrtc;
    std::shared_ptr<ReplyShot> keep;
    auto waiting = await_promise(core_, keep, [webrtc, signal, desc](GstPromise* promise) {
      g_signal_emit_by_name(webrtc, signal, desc, promise);
    });
    auto reply = co_await std::move(waiting);
    gst_webrtc_session_description_free(desc);
    if (!reply) co_return std::move(reply).error();
    co_return ok();
  }

  std::shared_ptr<PcCore> core_;
};

// ---- the stack ----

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

void configure_ice_servers(GstElement* webrtc, const Configuration& configuration) {
  bool have_stun = false;
  for (const IceServer& server : configuration.ice_servers) {
    for (const std::string& url : server.urls) {
      auto [scheme, rest] = split_url(url);
      if (scheme == "stun") {
        // libnice takes one STUN server.
        if (have_stun) continue;
        have_stun = true;
        const std::string uri = "stun://" + rest;
        g_object_set(webrtc, "stun-server", uri.c_str(), nullptr);
      } else if (scheme == "turn" || scheme == "turns") {
        const std::string uri = fmt::format("{}://{}:{}@{}", scheme, uri_escape(server.username),
                                            uri_escape(server.credential), rest);
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &added);
        if (!added) QX_DEBUG(kTarget, "webrtcbin refused the TURN server {}", url);
      } else {
        QX_DEBUG(kTarget, "Unsupported ICE server URL {}", url);
      }
    }
  }
}

class GstStack final : public Stack {
 public:
  Result<std::shared_ptr<PeerConnection>> new_peer_connection(asio::any_io_executor runtime,
                                                              const SettingOptions& options,
                                                              const Configuration& configuration) override {
    auto loop = GstLoop::instance();
    if (!loop) return loop.error();
    enable_consent_freshness();
    auto cert = generate_certificate();
    if (!cert) return std::move(cert).error();
    auto core = std::make_shared<PcCore>(std::move(runtime), *loop, options, std::move(*cert));

    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc) {
      gst_object_unref(pipeline);
      return Error("GStreamer element webrtcbin is not available");
    }
    core->pipeline = GST_ELEMENT(gst_object_ref_sink(pipeline));
    LivePipelines::get().add();
    core->webrtc = webrtc;
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, &on_bus_message, nullptr, nullptr);
    gst_object_unref(bus);
    connect(pipeline, "deep-element-added", &on_element_added, core);
    gst_bin_add(GST_BIN(pipeline), webrtc);

    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "ice-transport-policy",
                 configuration.ice_transport_policy == IceTransportPolicy::Relay ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                                                                                 : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
                 nullptr);
    configure_ice_servers(webrtc, configuration);

    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return Error("webrtcbin has no ICE agent");
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    g_object_unref(ice);
    if (!agent) return Error("webrtcbin's ICE agent is not libnice");
    // libnice's retransmission limit counts every request of a check, the first
    // one included.
    const guint requests = options.max_binding_requests.value_or(kDefaultMaxBindingRequests);
    g_object_set(agent, "stun-max-retransmissions", std::max(requests, 1u), "ice-tcp", FALSE,
                 // No UPnP discovery on the local network.
                 "upnp", FALSE, nullptr);
    if (options.candidate_ip_filter && !add_local_addresses(agent, options.candidate_ip_filter)) {
      // With no local address added libnice would gather on all of them; gather
      // but announce nothing instead.
      std::lock_guard lock(core->mu);
      core->no_local_address = true;
    }
    g_object_unref(agent);

    connect(webrtc, "on-ice-candidate", &on_ice_candidate, core);
    connect(webrtc, "notify::ice-gathering-state", &on_gathering_state, core);
    connect(webrtc, "notify::connection-state", &on_connection_state, core);
    connect(webrtc, "on-data-channel", &on_data_channel, core);

    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return Error("webrtcbin pipeline failed to start");
    return std::shared_ptr<PeerConnection>(std::make_shared<GstPeerConnection>(std::move(core)));
  }

  // webrtcbin 1.22's SCTP (sctpenc/sctpdec over its built-in usrsctp) has no
  // setting for congestion control, so the switch is only recorded.
  void set_congestion_control(bool enabled) override { congestion_control_.store(enabled); }

 private:
  std::atomic<bool> congestion_control_{true};
};

}  // namespace

std::shared_ptr<Stack> make_stack() { return std::make_shared<GstStack>(); }

bool wait_until_released(std::chrono::milliseconds limit) {
  auto& live = LivePipelines::get();
  std::unique_lock lock(live.mu);
  return live.cv.wait_for(lock, limit, [&] { return live.count == 0; });
}

std::optional<std::string> peer_certificate_pem(PeerConnection& pc) {
  auto* gpc = dynamic_cast<GstPeerConnection*>(&pc);
  if (!gpc) return std::nullopt;
  return gpc->peer_pem();
}

}  // namespace pvk_common::webrtc::gst
