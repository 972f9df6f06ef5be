// The WebRTC stack as the transport uses it: peer connections that carry data
// channels only. Two implementations exist: our own on libnice, OpenSSL and
// usrsctp (native/) for real connections, and an in-memory stack (fake/) for
// deterministic tests.
//
// Every handler given to the stack returns a task; the stack runs it to
// completion on the executor its peer connection was created with (the WebRTC
// I/O runtime), never on a thread of its own. Every operation may be called
// from any thread of that runtime.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/pvk_common/base/error.h"

namespace pvk_common::webrtc {

enum class SdpType { Offer, Pranswer, Answer, Rollback };

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;
};

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

enum class IceTransportPolicy { All, Relay };

// The peer connection's configuration. No certificate is supplied: every peer
// connection gets a freshly generated DTLS certificate of its own.
struct Configuration {
  std::vector<IceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::All;
};

// The stack's setting options for the peer connections of one set-up.
struct SettingOptions {
  // Local addresses for which this is false never become candidates.
  std::function<bool(const boost::asio::ip::address&)> candidate_ip_filter;
  // Multicast DNS: off means host candidates carry plain addresses and remote
  // ".local" candidates are not resolved.
  bool multicast_dns = false;
  // Data channels are read and written through RawChannel (DataChannel::detach).
  bool detach_data_channels = false;
  // ICE binding requests per candidate pair before the pair fails; unset keeps
  // the stack's default of 7.
  std::optional<uint16_t> max_binding_requests;
};

enum class PeerConnectionState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };

// "Unspecified", "new", "connecting", "connected", "disconnected", "failed", "closed".
const char* state_name(PeerConnectionState state);

// A local ICE candidate as the stack found it.
struct IceCandidate {
  std::string attribute;  // SDP attribute syntax after "candidate:", e.g. "1 1 UDP 2122252735 127.0.0.1 40000 typ host"
  std::string sdp_mid;
  uint16_t sdp_mline_index = 0;
};

struct DataChannelInit {
  bool ordered = true;
  std::optional<uint16_t> max_retransmits;
  std::optional<uint16_t> max_packet_lifetime_ms;
  std::string protocol;
  bool negotiated = false;  // false: announced in band
};

// A detached data channel: whole messages, read and written directly.
class RawChannel {
 public:
  virtual ~RawChannel() = default;
  // One whole message into `buffer`; 0 when the channel was reset or closed, or
  // an empty message arrived. A message longer than `buffer` is an error.
  virtual boost::asio::awaitable<Result<size_t>> read(std::span<uint8_t> buffer) = 0;
  // One binary message.
  virtual boost::asio::awaitable<Status> write(std::span<const uint8_t> message) = 0;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string label() const = 0;
  virtual bool ordered() const = 0;
  virtual std::optional<uint16_t> max_retransmits() const = 0;
  virtual std::optional<uint16_t> max_packet_lifetime_ms() const = 0;
  // The task runs once when the channel opens (at once if it is already open);
  // a later call replaces an earlier handler that has not run yet.
  virtual void on_open(std::function<boost::asio::awaitable<void>()> handler) = 0;
  virtual boost::asio::awaitable<Status> close() = 0;
  // The raw-message handle; fails when detaching is not enabled or the channel
  // has not opened yet.
  virtual Result<std::shared_ptr<RawChannel>> detach() = 0;
};

class PeerConnection {
 public:
  // No candidate: gathering has completed.
  using CandidateHandler = std::function<boost::asio::awaitable<void>(std::optional<IceCandidate>)>;
  using DataChannelHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<DataChannel>)>;
  using StateHandler = std::function<boost::asio::awaitable<void>(PeerConnectionState)>;

  virtual ~PeerConnection() = default;
  // Installing a handler replaces (and releases) the one before.
  virtual void on_ice_candidate(CandidateHandler handler) = 0;
  virtual void on_data_channel(DataChannelHandler handler) = 0;
  virtual void on_peer_connection_state_change(StateHandler handler) = 0;

  virtual boost::asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(std::string label,
                                                                                          DataChannelInit init) = 0;
  virtual boost::asio::awaitable<Result<SessionDescription>> create_offer() = 0;
  virtual boost::asio::awaitable<Result<SessionDescription>> create_answer() = 0;
  virtual boost::asio::awaitable<Status> set_local_description(SessionDescription description) = 0;
  virtual boost::asio::awaitable<Status> set_remote_description(SessionDescription description) = 0;
  // A remote candidate ("candidate:..." text, media line index); signalling
  // lies outside the transport, tests use it to connect two peers.
  virtual boost::asio::awaitable<Status> add_ice_candidate(std::string candidate, uint16_t sdp_mline_index) = 0;
  // Ends ICE, DTLS, SCTP and the data channels; the state handler sees "closed".
  virtual boost::asio::awaitable<Status> close() = 0;
};

class Stack {
 public:
  virtual ~Stack() = default;
  // A peer connection with data channels only (no media codecs, no RTP/RTCP
  // interceptors); its handlers run on `runtime`. Making one may block (key
  // generation, the ICE servers' name resolution): a stack does that away from
  // the awaiting task's thread, which goes on serving its other tasks.
  virtual boost::asio::awaitable<Result<std::shared_ptr<PeerConnection>>> new_peer_connection(
      boost::asio::any_io_executor runtime, SettingOptions options, Configuration configuration) = 0;
  // The process-wide switch read when an SCTP association is created: with or
  // without congestion control.
  virtual void set_congestion_control(bool enabled) = 0;
};

// The stack in use (none until one is installed).
void set_stack(std::shared_ptr<Stack> stack);
std::shared_ptr<Stack> stack();

}  // namespace pvk_common::webrtc
