// The WebRTC stream: one data channel of a peer connection, carrying whole
// messages cut into fragments. A `WebRtcStream` is a record of shared handles:
// every copy sees the same peer connection, channel, buffers, counters and
// flags, so the session registry, a set-up's hand-off and the caller each hold
// a copy of one session.
//
// Fragment: one binary data-channel message, a header byte (FRAG_END: last
// fragment of the message, FRAG_MORE: more follow) and up to 60000 bytes of
// the message. A message is at most 0x3FFFFFFF bytes long.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/bytes_codec.h"
#include "libs/pvk_common/webrtc/async.h"
#include "libs/pvk_common/webrtc/stack.h"

namespace pvk_common::webrtc {

// The log target of the WebRTC transport.
inline constexpr const char* kLogTarget = "pvk_common::webrtc";

inline constexpr uint8_t FRAG_END = 0;
inline constexpr uint8_t FRAG_MORE = 1;
// The largest piece of a message in one fragment.
inline constexpr size_t kFragmentPiece = 60000;
// One fragment is read into this window of the read buffer...
inline constexpr size_t kReadWindow = 65536;
// ...which is refilled to this size when less than the window is left.
inline constexpr size_t kReadBufferSize = 0x40000;
// The longest message, both ways (as the length-prefixed codec).
inline constexpr uint64_t kMaxMessageSize = 0x3FFFFFFF;

struct ChannelState {
  enum class Kind { Connecting, Open, Closed };
  Kind kind = Kind::Connecting;
  std::string reason;  // Closed: "failed" or "closed"

  static ChannelState connecting() { return {}; }
  static ChannelState open() { return {Kind::Open, {}}; }
  static ChannelState closed(std::string reason) { return {Kind::Closed, std::move(reason)}; }
};

// Hand-off accounting of one session, shared by all copies of its record.
struct HandoffState {
  // Hand-offs given out that were neither claimed nor disposed of.
  std::atomic<uint64_t> pending{0};
  // A caller took the stream: the session is never closed as abandoned.
  std::atomic<bool> claimed{false};
  // The session was closed because nobody took it; never reused.
  std::atomic<bool> abandoned{false};
};

struct ReceiveState {
  bytes_codec::BytesMut reassembly;   // pieces of the message being joined
  bytes_codec::BytesMut read_buffer;  // fragments are read into its front
};

using ChannelSlot = AsyncLocked<std::shared_ptr<DataChannel>>;

class WebRtcStream {
 public:
  // The set-up's new record: the given parts, every other field at its initial
  // value (no raw-message handle, a free send gate, empty buffers, counters
  // and flags at 0, the largest message size).
  static WebRtcStream make(std::string session_key, std::shared_ptr<PeerConnection> peer_connection,
                           std::shared_ptr<ChannelSlot> data_channel, WatchReceiver<ChannelState> state_rx,
                           TextQueueReceiver local_candidates, std::string local_endpoint,
                           std::shared_ptr<std::atomic<bool>> disconnected, uint64_t timeout_ms, bool relay_only);

  // Opens a stream for a "webrtc://" endpoint: the set-up runs as a task on
  // the WebRTC I/O runtime and this waits for it. "webrtc://" alone (or an
  // empty text) makes this side the offerer, a remote offer the answerer.
  static boost::asio::awaitable<Result<WebRtcStream>> open(std::string endpoint, uint64_t timeout_ms,
                                                           bool relay_only);

  // Sends one message, behind the send gate; with a timeout, each of the three
  // phases (channel open, gate, writing) has `timeout_ms` of its own.
  boost::asio::awaitable<Status> send(std::span<const uint8_t> message) const;
  // The next message, nothing at the end of the stream, or an I/O error.
  boost::asio::awaitable<Result<std::optional<bytes_codec::Bytes>>> next() const;
  // Waits until the channel is open; fails once it is closed.
  boost::asio::awaitable<Status> wait_open() const;
  // The raw-message handle of the current channel, detached on first use.
  boost::asio::awaitable<Result<std::shared_ptr<RawChannel>>> get_detached_channel() const;
  // Writes the message's fragments; sets `wrote_some` when a write fails after
  // a fragment of the message went out.
  boost::asio::awaitable<Status> send_fragments(std::span<const uint8_t> message, bool& wrote_some) const;

  // Fields (shared between copies unless noted).
  std::string session_key;  // copied: the offer's fingerprint
  std::shared_ptr<PeerConnection> peer_connection;
  std::shared_ptr<ChannelSlot> data_channel;
  WatchReceiver<ChannelState> state_rx;
  std::shared_ptr<AsyncLocked<TextQueueReceiver>> local_candidates;
  std::shared_ptr<AsyncLocked<std::shared_ptr<RawChannel>>> detached_channel;  // null until first use
  std::shared_ptr<AsyncSemaphore> send_gate;
  std::shared_ptr<AsyncLocked<ReceiveState>> receive_state;
  std::shared_ptr<std::atomic<bool>> shared_flag;  // set by a version-0 key exchange
  std::shared_ptr<HandoffState> handoff;
  std::shared_ptr<const std::string> local_endpoint;  // the text for the remote peer
  std::shared_ptr<std::atomic<uint64_t>> bytes_received;
  std::shared_ptr<std::atomic<bool>> disconnected;
  std::shared_ptr<std::atomic<uint64_t>> max_message_size;
  uint64_t timeout_ms = 0;  // copied; 0: no time limits on sends
  bool relay_only = false;  // copied
};

// The set-up task's result: nothing or one stream. Disposing of one that still
// holds its stream gives the hand-off back (see release_handoff in
// callbacks.h): the session is closed as abandoned once no hand-off is pending
// and no caller claimed it.
class PeerHandoff {
 public:
  PeerHandoff() = default;
  explicit PeerHandoff(WebRtcStream stream) : stream_(std::move(stream)) {}
  PeerHandoff(PeerHandoff&& o) noexcept : stream_(std::exchange(o.stream_, std::nullopt)) {}
  PeerHandoff& operator=(PeerHandoff&& o) noexcept;
  PeerHandoff(const PeerHandoff&) = delete;
  PeerHandoff& operator=(const PeerHandoff&) = delete;
  ~PeerHandoff();

  bool has_stream() const { return stream_.has_value(); }
  // Takes the stream out (claiming is the caller's part); nothing when empty.
  std::optional<WebRtcStream> take() { return std::exchange(stream_, std::nullopt); }

 private:
  std::optional<WebRtcStream> stream_;
};

// Live sessions by registry key: "offer:" or "answer:" and the session key. The
// lock also orders hand-offs against the abandoned-peer close.
using SessionMap = std::unordered_map<std::string, WebRtcStream>;
AsyncLocked<SessionMap>& session_registry();

// Closes the peer connection in the background on the WebRTC I/O runtime;
// nothing when the runtime is unavailable.
void spawn_close(std::shared_ptr<PeerConnection> peer_connection);
// The same, keeping the send-gate permit taken until the close has finished;
// without a runtime the permit is given back at once.
void spawn_close_holding_gate(std::shared_ptr<PeerConnection> peer_connection, SemaphorePermit permit);
// The body of a background close: a failure is logged at debug level.
boost::asio::awaitable<void> close_peer_task(std::shared_ptr<PeerConnection> peer_connection);

}  // namespace pvk_common::webrtc
