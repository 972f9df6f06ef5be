// The in-memory WebRTC stack for deterministic tests.
//
// Peer connections of one FakeStack find each other through their session
// descriptions: two connections pair up once each has a local and a remote
// description set and each one's remote description carries the other's
// fingerprint. They then report "connecting" and "connected", the data channels
// created on either side are announced to the other side and open, and whole
// messages travel between the two ends of each channel. A connection whose
// remote description names no connection of this stack stays "connecting";
// a test then drives it by hand.
//
// Handlers run as tasks on the executor the connection was created with, one
// after another in the order of their events (connection state, candidates,
// announced channels and channel opens of one connection share one queue), so a
// handler must not wait for a later event of its own connection. All state sits
// behind one mutex per stack, never held while a handler runs or a task waits.
//
// Every steering and observing call below is thread-safe.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/webrtc/stack.h"

namespace pvk_common::webrtc::fake {

namespace detail {
struct World;
struct PcCore;
struct ChannelCore;
struct Access;
}  // namespace detail

class FakePeerConnection;
class FakeDataChannel;

// The operations a test can make fail (FakeStack::fail_next); each is also counted
// (FakeStack::calls).
enum class Op {
  NewPeerConnection,
  CreateDataChannel,
  CreateOffer,
  CreateAnswer,
  SetLocalDescription,
  SetRemoteDescription,
  AddIceCandidate,
  Close,         // PeerConnection::close
  ChannelWrite,  // RawChannel::write, on any channel of the stack
  ChannelClose,  // DataChannel::close
  Detach,        // DataChannel::detach
};

struct FakeSettings {
  // The largest message a data channel carries; a longer write fails.
  size_t max_message_size = 65536;
  // The local addresses gathered as host candidates, each offered to the
  // connection's candidate filter, in this order.
  std::vector<boost::asio::ip::address> local_addresses = {boost::asio::ip::make_address("127.0.0.1")};
  // What the remote peer reports when a connected peer closes: Closed, Failed or
  // Disconnected. Its channels end either way (reads give 0).
  PeerConnectionState remote_close_state = PeerConnectionState::Closed;
  // When an answering connection sets its answer as local description and its
  // remote offer came from a connection of this stack that has no remote
  // description yet, hand the answer to that connection, as signalling would.
  bool deliver_answers = false;
};

class FakeStack final : public Stack {
 public:
  explicit FakeStack(FakeSettings settings = {});
  ~FakeStack() override;
  FakeStack(const FakeStack&) = delete;
  FakeStack& operator=(const FakeStack&) = delete;

  boost::asio::awaitable<Result<std::shared_ptr<PeerConnection>>> new_peer_connection(
      boost::asio::any_io_executor runtime, SettingOptions options, Configuration configuration) override;
  // The same, made at once: nothing of the in-memory stack blocks.
  Result<std::shared_ptr<PeerConnection>> new_peer_connection_now(boost::asio::any_io_executor runtime,
                                                                  const SettingOptions& options,
                                                                  const Configuration& configuration);
  void set_congestion_control(bool enabled) override;

  FakeSettings settings() const;
  // Applies to what happens from now on (candidates gathered, messages written,
  // closes).
  void set_settings(FakeSettings settings);

  // The next `count` calls of `op` fail with `error` and change nothing. For
  // ChannelWrite and ChannelClose this counts calls on every channel of the stack.
  void fail_next(Op op, Error error, int count = 1);
  // How many times `op` was called, failed calls included.
  int calls(Op op) const;

  // One record per peer connection created, in creation order.
  struct Creation {
    SettingOptions options;
    Configuration configuration;
    std::weak_ptr<FakePeerConnection> peer_connection;
  };
  std::vector<Creation> creations() const;
  size_t peer_connections_created() const;
  // The connections still alive, in creation order.
  std::vector<std::shared_ptr<FakePeerConnection>> live_peer_connections() const;

  // The congestion-control switch: its last value (none before the first set)
  // and how many times it was set.
  std::optional<bool> congestion_control() const;
  int congestion_control_sets() const;

 private:
  std::shared_ptr<detail::World> world_;
};

class FakePeerConnection final : public PeerConnection, public std::enable_shared_from_this<FakePeerConnection> {
 public:
  // Made by FakeStack only.
  explicit FakePeerConnection(std::shared_ptr<detail::PcCore> core);
  ~FakePeerConnection() override;
  FakePeerConnection(const FakePeerConnection&) = delete;
  FakePeerConnection& operator=(const FakePeerConnection&) = delete;

  void on_ice_candidate(CandidateHandler handler) override;
  void on_data_channel(DataChannelHandler handler) override;
  void on_peer_connection_state_change(StateHandler handler) override;
  boost::asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(std::string label,
                                                                                  DataChannelInit init) override;
  boost::asio::awaitable<Result<SessionDescription>> create_offer() override;
  boost::asio::awaitable<Result<SessionDescription>> create_answer() override;
  boost::asio::awaitable<Status> set_local_description(SessionDescription description) override;
  boost::asio::awaitable<Status> set_remote_description(SessionDescription description) override;
  boost::asio::awaitable<Status> add_ice_candidate(std::string candidate, uint16_t sdp_mline_index) override;
  boost::asio::awaitable<Status> close() override;

  // Observation.
  size_t index() const;  // creation number within the stack, from 0
  PeerConnectionState state() const;
  bool closed() const;  // close() ran, or the remote close reported Closed
  // The fingerprint value of this connection's certificate ("sha-256 AB:..."),
  // as its descriptions carry it, and its ICE user fragment.
  std::string fingerprint() const;
  std::string ice_ufrag() const;
  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const;
  // The channels of this connection, in the order they appeared: those it
  // created and those the remote side announced.
  std::vector<std::shared_ptr<FakeDataChannel>> data_channels() const;
  // The remote candidates added, as given to add_ice_candidate.
  std::vector<std::string> remote_candidates() const;
  // The connection this one is paired with, while both live and neither closed.
  std::shared_ptr<FakePeerConnection> remote_peer() const;

  // Steering.
  // Moves the connection to `state` and reports it to the state handler; nothing
  // else changes (channels stay as they are).
  void push_state(PeerConnectionState state);
  // Reports a local candidate (none: gathering complete) to the candidate handler.
  void emit_candidate(std::optional<IceCandidate> candidate);
  // The remote side opens a data channel towards this connection: a channel with
  // `label` and `init` is announced to this connection's data-channel handler
  // and opens on both ends. The returned channel is the remote end (on the
  // paired connection, or belonging to no connection when there is none), which
  // the test can write into through detach().
  std::shared_ptr<FakeDataChannel> open_remote_channel(std::string label, DataChannelInit init);

 private:
  std::shared_ptr<detail::PcCore> core_;
};

class FakeDataChannel final : public DataChannel, public std::enable_shared_from_this<FakeDataChannel> {
 public:
  // Made by the fake stack only.
  explicit FakeDataChannel(std::shared_ptr<detail::ChannelCore> core);
  ~FakeDataChannel() override;
  FakeDataChannel(const FakeDataChannel&) = delete;
  FakeDataChannel& operator=(const FakeDataChannel&) = delete;

  std::string label() const override;
  bool ordered() const override;
  std::optional<uint16_t> max_retransmits() const override;
  std::optional<uint16_t> max_packet_lifetime_ms() const override;
  void on_open(std::function<boost::asio::awaitable<void>()> handler) override;
  boost::asio::awaitable<Status> close() override;
  Result<std::shared_ptr<RawChannel>> detach() override;

  // Observation.
  DataChannelInit init() const;
  bool is_open() const;    // opened and not closed
  bool is_closed() const;  // closed here or by the remote end
  bool announced_by_remote() const;
  // The other end, while it lives.
  std::shared_ptr<FakeDataChannel> remote_end() const;
  // The messages written on this end and delivered, in order.
  std::vector<std::vector<uint8_t>> written() const;
  // Messages that arrived and were not read yet.
  size_t unread() const;
  // Writes waiting while writes are held.
  size_t held_writes() const;

  // Steering.
  // After `after` more successful writes, the next write fails with `error` and
  // delivers nothing.
  void fail_write(size_t after, Error error);
  // After `after` more writes, writes wait (undelivered) until release_writes().
  // A waiting write ends when its task is cancelled or the channel closes.
  void hold_writes(size_t after = 0);
  void release_writes();
  // Puts `message` in this end's queue as if the remote end had written it.
  void inject_message(std::vector<uint8_t> message);
  // The remote end resets the channel: reads give 0 once the queued messages are
  // read, writes fail.
  void inject_reset();

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::ChannelCore> core_;
};

}  // namespace pvk_common::webrtc::fake
