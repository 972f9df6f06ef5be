// The set-up of WebRTC streams on the in-memory stack: both roads, the
// settings given to the stack, the session cache and its registration rule,
// failures, callers that stop waiting, and the socket client's carrier.
#include "libs/pvk_common/webrtc/setup.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/socket_client_tcp.h"
#include "libs/pvk_common/webrtc/carrier.h"
#include "libs/pvk_common/webrtc/endpoint.h"
#include "libs/pvk_common/webrtc/ice_servers.h"
#include "libs/pvk_common/webrtc/test_webrtc.h"
#include "tests/support/support.h"
#include "libs/pvk_common/log/detached.h"

namespace pvk_common::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::run_coro;
using test::run_until;
using test::wait_until;

// Sets option values in the override layer while alive.
class Options {
 public:
  explicit Options(config::StringMap values) : old_(config::override_settings().copy()) {
    auto merged = old_;
    for (auto& [k, v] : values) merged[k] = v;
    config::override_settings().replace(std::move(merged));
  }
  ~Options() { config::override_settings().replace(old_); }

 private:
  config::StringMap old_;
};

std::string text_of(const Error& e) { return e.message(); }

class WebRtcSetup : public ::testing::Test {
 protected:
  void SetUp() override { install_stack({}); }
  void TearDown() override {
    clear_registry();
    set_stack(nullptr);
  }

  void install_stack(fake::FakeSettings settings) {
    stack = std::make_shared<fake::FakeStack>(std::move(settings));
    set_stack(stack);
    clear_registry();
  }

  void clear_registry() {
    SessionMap gone;  // released after the lock
    run_coro(io, [&]() -> asio::awaitable<void> {
      auto registry = co_await session_registry().lock();
      gone = std::move(*registry);
      registry->clear();
    });
  }

  size_t registry_count(const std::string& key) {
    size_t n = 0;
    run_coro(io, [&]() -> asio::awaitable<void> {
      auto registry = co_await session_registry().lock();
      n = registry->count(key);
    });
    return n;
  }

  Result<WebRtcStream> open(std::string endpoint, uint64_t timeout_ms = 0, bool relay_only = false) {
    std::optional<Result<WebRtcStream>> got;
    run_coro(io, [&]() -> asio::awaitable<void> {
      auto opening = WebRtcStream::open(endpoint, timeout_ms, relay_only);
      got = co_await std::move(opening);
    });
    if (!got) return Error("the set-up did not end");
    return std::move(*got);
  }

  // The set-up task itself, on the WebRTC I/O runtime, and its hand-off.
  Result<PeerHandoff> setup(std::string endpoint, bool relay_only = false) {
    std::optional<Result<PeerHandoff>> got;
    std::atomic<bool> done{false};
    asio::co_spawn(
        io_runtime()->executor(),
        [&]() -> asio::awaitable<void> {
          auto setting_up = setup_stream(endpoint, 0, relay_only);
          got = co_await std::move(setting_up);
          done = true;
        },
        pvk_common::log::Detached{});
    EXPECT_TRUE(wait_until([&] { return done.load(); }));
    if (!got) return Error("the set-up did not end");
    return std::move(*got);
  }

  std::shared_ptr<fake::FakePeerConnection> pc_of(const WebRtcStream& s) {
    return std::dynamic_pointer_cast<fake::FakePeerConnection>(s.peer_connection);
  }

  // An offer made by a peer connection of the test's own, as an endpoint.
  std::string remote_offer(SdpType type = SdpType::Offer) {
    SettingOptions options;
    options.detach_data_channels = true;
    auto created = stack->new_peer_connection_now(io.get_executor(), options, Configuration{});
    EXPECT_TRUE(created.ok());
    remote_peer = *created;
    std::string endpoint;
    run_coro(io, [&]() -> asio::awaitable<void> {
      auto creating = remote_peer->create_data_channel("bootstrap", DataChannelInit{});
      auto channel = co_await std::move(creating);
      auto offer = co_await remote_peer->create_offer();
      if (!channel.ok() || !offer.ok()) {
        ADD_FAILURE() << "no offer";
        co_return;
      }
      remote_channel = *channel;
      auto setting = remote_peer->set_local_description(*offer);
      Status set = co_await std::move(setting);
      EXPECT_TRUE(set.ok());
      offer->type = type;
      endpoint = *encode_endpoint(*offer, false);
    });
    return endpoint;
  }

  qx_test::TempDir home;
  qx_test::EnvGuard home_env{"HOME", home.path().string()};
  asio::io_context io;
  std::shared_ptr<fake::FakeStack> stack;
  std::shared_ptr<PeerConnection> remote_peer;
  std::shared_ptr<DataChannel> remote_channel;
};

// "webrtc://" alone: the offering road, with the "bootstrap" channel, the
// stack's settings, a registration under "offer:" and the offer's fingerprint,
// and a return before the channel opens.
TEST_F(WebRtcSetup, OffererRoad) {
  log::Capture capture;
  auto opened = open("webrtc://", 1500);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  const WebRtcStream& s = *opened;
  auto pc = pc_of(s);
  ASSERT_TRUE(pc);

  const auto creations = stack->creations();
  ASSERT_EQ(creations.size(), 1u);
  const auto& options = creations[0].options;
  EXPECT_EQ(options.max_binding_requests, std::optional<uint16_t>(74));
  EXPECT_FALSE(options.multicast_dns);
  EXPECT_TRUE(options.detach_data_channels);
  ASSERT_TRUE(options.candidate_ip_filter);
  EXPECT_FALSE(options.candidate_ip_filter(asio::ip::make_address("fe80::1")));
  EXPECT_TRUE(options.candidate_ip_filter(asio::ip::make_address("10.1.2.3")));
  EXPECT_EQ(creations[0].configuration.ice_transport_policy, IceTransportPolicy::All);
  EXPECT_EQ(creations[0].configuration.ice_servers.size(), parse_ice_servers("").size());

  const auto channels = pc->data_channels();
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0]->label(), "bootstrap");
  const auto init = channels[0]->init();
  EXPECT_TRUE(init.ordered);
  EXPECT_FALSE(init.max_retransmits || init.max_packet_lifetime_ms || init.negotiated);
  EXPECT_EQ(init.protocol, "");

  EXPECT_EQ(s.session_key, pc->fingerprint());
  EXPECT_EQ(s.timeout_ms, 1500u);
  EXPECT_FALSE(s.relay_only);
  EXPECT_EQ(s.state_rx.borrow().kind, ChannelState::Kind::Connecting);
  EXPECT_TRUE(s.handoff->claimed.load());
  EXPECT_EQ(s.handoff->pending.load(), 0u);
  EXPECT_EQ(registry_count("offer:" + s.session_key), 1u);

  const auto local = pc->local_description();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->type, SdpType::Offer);
  auto json = decode_endpoint(*s.local_endpoint);
  ASSERT_TRUE(json.ok());
  auto carried = read_session_description(*json);
  ASSERT_TRUE(carried.ok());
  EXPECT_EQ(carried->type, SdpType::Offer);
  EXPECT_EQ(*session_key_from_sdp(carried->sdp), s.session_key);

  EXPECT_EQ(capture.find("New webrtc stream", log::Level::Debug),
            (std::vector<std::string>{"New webrtc stream (remote endpoint: 9 bytes)"}));
  EXPECT_EQ(capture.find("local offer SDP built", log::Level::Debug),
            (std::vector<std::string>{fmt::format("local offer SDP built ({} bytes, endpoint {} bytes)",
                                                  local->sdp.size(), s.local_endpoint->size())}));
  EXPECT_EQ(capture.find("Start webrtc with local key: ", log::Level::Debug),
            (std::vector<std::string>{"Start webrtc with local key: " + s.session_key}));
  EXPECT_TRUE(capture.find("UDP budget").empty());

  // The local candidates, as compact JSON, then the end of gathering.
  std::vector<std::string> candidates;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto queue = co_await s.local_candidates->lock();
    while (auto c = co_await queue->recv()) candidates.push_back(*c);
  });
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].rfind(R"({"candidate":"candidate:1 1 UDP )", 0), 0u) << candidates[0];
  EXPECT_NE(candidates[0].find(R"( 127.0.0.1 )"), std::string::npos);
  EXPECT_EQ(candidates[0].substr(candidates[0].find(" typ host")),
            R"( typ host","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})");

  // Channels that the remote side opens towards an offerer are not taken up.
  auto offered = pc->open_remote_channel("intruder", DataChannelInit{});
  EXPECT_TRUE(wait_until([&] { return offered->is_open(); }));
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto slot = co_await s.data_channel->lock();
    EXPECT_EQ((*slot)->label(), "bootstrap");
  });
  EXPECT_TRUE(capture.find("Remote data channel").empty());
}

// An empty endpoint is an offerer too, with the stack's own binding limit; a
// relay-only set-up asks for relayed candidates only and gathers none here.
TEST_F(WebRtcSetup, EmptyEndpointAndRelayOnly) {
  auto empty = open("");
  ASSERT_TRUE(empty.ok());
  auto relay = open("webrtc://", 0, true);
  ASSERT_TRUE(relay.ok());
  const auto creations = stack->creations();
  ASSERT_EQ(creations.size(), 2u);
  EXPECT_EQ(creations[0].options.max_binding_requests, std::nullopt);
  EXPECT_EQ(creations[1].configuration.ice_transport_policy, IceTransportPolicy::Relay);
  EXPECT_TRUE(relay->relay_only);
  auto json = decode_endpoint(*relay->local_endpoint);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->find("ice_policy"), std::string::npos);
}

// Two set-ups connect through the in-memory stack: the answering road takes
// the offerer's fingerprint as its key, starts with a placeholder that never
// opens, and carries messages once the remote channel opens.
TEST_F(WebRtcSetup, AnswererRoadAndAWholeSession) {
  install_stack({.deliver_answers = true});
  log::Capture capture;
  auto offerer = open("webrtc://");
  ASSERT_TRUE(offerer.ok());
  const std::string endpoint = *offerer->local_endpoint;

  // The answerer's channel is a placeholder until the remote channel comes.
  auto answerer = open(endpoint);
  ASSERT_TRUE(answerer.ok()) << answerer.error().message();
  EXPECT_EQ(answerer->session_key, offerer->session_key);
  EXPECT_EQ(registry_count("answer:" + answerer->session_key), 1u);
  auto remote_sdp = read_session_description(*decode_endpoint(endpoint));
  EXPECT_EQ(capture.find("remote offer SDP received", log::Level::Debug),
            (std::vector<std::string>{fmt::format("remote offer SDP received ({} bytes), local answer endpoint {} bytes",
                                                  remote_sdp->sdp.size(), answerer->local_endpoint->size())}));
  EXPECT_EQ(capture.find("Start webrtc with remote key: ", log::Level::Debug),
            (std::vector<std::string>{"Start webrtc with remote key: " + answerer->session_key}));
  auto answer_json = decode_endpoint(*answerer->local_endpoint);
  ASSERT_TRUE(answer_json.ok());
  EXPECT_EQ(read_session_description(*answer_json)->type, SdpType::Answer);

  // The answer reached the offerer (as signalling would): both channels open.
  run_coro(io, [&]() -> asio::awaitable<void> {
    Status a = co_await offerer->wait_open();
    Status b = co_await answerer->wait_open();
    EXPECT_TRUE(a.ok() && b.ok());
    const std::vector<uint8_t> m = {'p', 'i', 'n', 'g'};
    Status sent = co_await offerer->send(m);
    EXPECT_TRUE(sent.ok());
    auto got = co_await answerer->next();
    EXPECT_TRUE(got.ok() && *got && (*got)->view() == "ping");
  });
  EXPECT_EQ(capture.find("Local data channel bootstrap open.", log::Level::Debug).size(), 1u);
  EXPECT_EQ(capture.find("Remote data channel \"bootstrap\" ready", log::Level::Debug).size(), 1u);
}

TEST_F(WebRtcSetup, PlaceholderNeverOpens) {
  auto placeholder = make_placeholder_channel();
  bool opened = false;
  placeholder->on_open([&opened]() -> asio::awaitable<void> {
    opened = true;
    co_return;
  });
  EXPECT_EQ(placeholder->label(), "");
  EXPECT_FALSE(placeholder->detach().ok());
  io.poll();
  EXPECT_FALSE(opened);
}

// A live session registered for the same offer is handed out again while it
// is usable; otherwise it is ignored (with the reason's values logged) and a
// new session replaces it.
TEST_F(WebRtcSetup, SessionCache) {
  const std::string offer = remote_offer();
  auto first = open(offer);
  ASSERT_TRUE(first.ok());
  {
    log::Capture capture;
    auto handoff = setup(offer);
    ASSERT_TRUE(handoff.ok());
    EXPECT_EQ(first->handoff->pending.load(), 1u);  // the hand-off not yet taken
    auto again = handoff->take();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->peer_connection, first->peer_connection);
    again->handoff->pending.fetch_sub(1);
    EXPECT_EQ(stack->peer_connections_created(), 2u);  // the test's offerer and the first answerer
    EXPECT_EQ(capture.find("Start webrtc with cached peer", log::Level::Debug).size(), 1u);
  }
  {
    log::Capture capture;
    auto relayed = open(offer, 0, true);
    ASSERT_TRUE(relayed.ok());
    EXPECT_NE(relayed->peer_connection, first->peer_connection);
    EXPECT_EQ(capture.find("Ignoring cached webrtc peer", log::Level::Debug),
              (std::vector<std::string>{"Ignoring cached webrtc peer (relay_only false, wanted true)"}));
    // The relay-only session replaced the entry.
    auto back = open(offer, 0, false);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(capture.find("Ignoring cached webrtc peer", log::Level::Debug).back(),
              "Ignoring cached webrtc peer (relay_only true, wanted false)");
  }
}

// A registered session that is disconnected, closed or abandoned is not reused.
TEST_F(WebRtcSetup, UnusableSessionsAreNotReused) {
  enum class Spoil { Disconnected, Closed, Abandoned };
  for (Spoil spoil : {Spoil::Disconnected, Spoil::Closed, Spoil::Abandoned}) {
    SCOPED_TRACE(static_cast<int>(spoil));
    const std::string offer = remote_offer();
    auto first = open(offer);
    ASSERT_TRUE(first.ok());
    if (spoil == Spoil::Disconnected) first->disconnected->store(true);
    if (spoil == Spoil::Abandoned) first->handoff->abandoned.store(true);
    if (spoil == Spoil::Closed) {
      pc_of(*first)->push_state(PeerConnectionState::Failed);
      ASSERT_TRUE(wait_until([&] { return first->state_rx.borrow().kind == ChannelState::Kind::Closed; }));
    }
    log::Capture capture;
    auto second = open(offer);
    ASSERT_TRUE(second.ok());
    EXPECT_NE(second->peer_connection, first->peer_connection);
    EXPECT_TRUE(capture.find("Start webrtc with cached peer").empty());
  }
}

// At registration, a usable session that another set-up registered first is
// handed out instead, and the new peer connection closes; an unusable one is
// replaced.
TEST_F(WebRtcSetup, RegistrationRace) {
  const std::string offer = remote_offer();
  auto first = open(offer);
  ASSERT_TRUE(first.ok());
  test::AnswerPeer late(io, 0, stack);
  late.stream->session_key = first->session_key;
  std::optional<PeerHandoff> handed;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto registering = register_session(*late.stream, true);
    handed = co_await std::move(registering);
  });
  ASSERT_TRUE(handed && handed->has_stream());
  auto taken = handed->take();
  EXPECT_EQ(taken->peer_connection, first->peer_connection);
  EXPECT_EQ(first->handoff->pending.load(), 1u);
  taken->handoff->pending.fetch_sub(1);
  EXPECT_EQ(late.stream->handoff->pending.load(), 0u);
  EXPECT_TRUE(late.run_until_closed(io));

  // Once the first session is abandoned, a new one takes its place.
  first->handoff->abandoned.store(true);
  test::AnswerPeer replacing(io, 0, stack);
  replacing.stream->session_key = first->session_key;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto registering = register_session(*replacing.stream, true);
    handed = co_await std::move(registering);
  });
  taken = handed->take();
  EXPECT_EQ(taken->peer_connection, replacing.stream->peer_connection);
  EXPECT_EQ(replacing.stream->handoff->pending.load(), 1u);
  taken->handoff->claimed.store(true);
  taken->handoff->pending.fetch_sub(1);
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto registry = co_await session_registry().lock();
    auto it = registry->find("answer:" + first->session_key);
    EXPECT_TRUE(it != registry->end() && it->second.peer_connection == replacing.stream->peer_connection);
  });
}

TEST_F(WebRtcSetup, UdpBudgetWarning) {
  log::Capture capture;
  EXPECT_FALSE(warn_if_over_udp_budget(std::string(1024, 'a')));
  EXPECT_TRUE(warn_if_over_udp_budget(std::string(1025, 'a')));
  EXPECT_EQ(capture.find("UDP budget", log::Level::Warn),
            (std::vector<std::string>{"WebRTC endpoint is 1025 bytes, over the 1024 byte UDP budget; a peer reached "
                                      "over UDP may never receive it"}));
}

// Only "Y" allows congestion control; the switch is set at every set-up.
TEST_F(WebRtcSetup, CongestionControlSwitch) {
  const std::vector<std::pair<std::string, bool>> cases = {{"Y", true}, {"y", false}, {"", false}, {"N", false}};
  int sets = 0;
  for (const auto& [value, enabled] : cases) {
    SCOPED_TRACE(value);
    Options options({{"allow-webrtc-congestion-control", value}});
    ASSERT_TRUE(open("webrtc://").ok());
    EXPECT_EQ(stack->congestion_control(), std::optional<bool>(enabled));
    EXPECT_EQ(stack->congestion_control_sets(), ++sets);
  }
}

// Failures: before any peer connection (bad endpoints), when creating it, and
// after (the new peer connection is closed, nothing is registered).
TEST_F(WebRtcSetup, Failures) {
  struct Case {
    std::string endpoint;
    std::optional<fake::Op> failing;
    std::string error;
    int created;
    int closes;
  };
  const std::string offer = remote_offer();
  const std::string answer_typed = remote_offer(SdpType::Answer);
  const std::vector<Case> cases = {
      {"webrtc:/x", std::nullopt, "Invalid WebRTC endpoint format", 0, 0},
      {"webrtc://abc", std::nullopt, "Failed to decode Base64 SDP", 0, 0},
      {"webrtc://", fake::Op::NewPeerConnection, "no connection", 1, 0},
      {"webrtc://", fake::Op::CreateDataChannel, "no channel", 1, 1},
      {"webrtc://", fake::Op::CreateOffer, "no offer", 1, 1},
      {"webrtc://", fake::Op::SetLocalDescription, "no local", 1, 1},
      {offer, fake::Op::SetRemoteDescription, "no remote", 1, 1},
      {offer, fake::Op::CreateAnswer, "no answer", 1, 1},
      {answer_typed, std::nullopt, "remote answer refused: no local offer is pending (signaling state stable)", 1, 1},
  };
  int created = stack->calls(fake::Op::NewPeerConnection);
  int closes = stack->calls(fake::Op::Close);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    if (c.failing) stack->fail_next(*c.failing, Error(c.error));
    log::Capture capture;
    auto opened = open(c.endpoint);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(text_of(opened.error()), c.error);
    created += c.created;
    closes += c.closes;
    EXPECT_EQ(stack->calls(fake::Op::NewPeerConnection), created);
    EXPECT_EQ(stack->calls(fake::Op::Close), closes);
    EXPECT_TRUE(capture.find("", log::Level::Warn).empty());
  }
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto registry = co_await session_registry().lock();
    EXPECT_TRUE(registry->empty());
  });
}

TEST_F(WebRtcSetup, NoRuntime) {
  std::atomic<int> builds{0};
  std::optional<sys::ScopedSource<IoRuntimeEnv>> env;
  env.emplace(io_runtime_env(), [&builds](IoRuntimeEnv& e) {
    e.cell = std::make_shared<IoRuntimeCell>([&builds]() -> Result<std::shared_ptr<IoRuntime>> {
      builds.fetch_add(1);
      return Error::from_errno(EAGAIN);
    });
  });
  auto opened = open("webrtc://");
  auto again = open("webrtc://");
  env.reset();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "WebRTC I/O runtime unavailable");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "WebRTC I/O runtime unavailable");
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(stack->peer_connections_created(), 0u);
}

// A caller that stops waiting: the new session, never claimed, is closed as
// abandoned once the set-up ends; a cached session that an earlier caller
// claimed stays open.
TEST_F(WebRtcSetup, CallerThatStopsWaiting) {
  auto give_up = [&](const std::string& endpoint) {
    test::RuntimePause pause;  // the set-up cannot end before the caller gives up
    run_coro(io, [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(io, 10ms);
      auto opening = WebRtcStream::open(endpoint, 0, false);
      auto waiting = timer.async_wait(asio::use_awaitable);
      auto r = co_await (std::move(opening) || std::move(waiting));
      EXPECT_EQ(r.index(), 1u);
    });
  };
  give_up("webrtc://");
  ASSERT_TRUE(wait_until([&] { return stack->peer_connections_created() == 1; }));
  auto abandoned = stack->creations()[0].peer_connection;
  EXPECT_TRUE(wait_until([&] {
    auto pc = abandoned.lock();
    return !pc || pc->closed();
  }));

  const std::string offer = remote_offer();
  auto claimed = open(offer);
  ASSERT_TRUE(claimed.ok());
  give_up(offer);
  // The given-up hand-off has been disposed of once `pending` is back to 0.
  EXPECT_TRUE(wait_until([&] { return claimed->handoff->pending.load() == 0; }));
  EXPECT_FALSE(pc_of(*claimed)->closed());
  EXPECT_FALSE(claimed->handoff->abandoned.load());
}

// The socket client reaches the set-up through the installed opener; the
// carrier sends and reads through the stream, marks the key exchange, and
// closes the peer when it is released.
TEST_F(WebRtcSetup, SocketClientCarrier) {
  install_stack({.deliver_answers = true});
  install();
  std::optional<stream::Stream> a, b;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto connecting = socket_client::connect_tcp("webrtc://", 2000);
    auto first = co_await std::move(connecting);
    if (!first.ok()) {
      ADD_FAILURE() << first.error().message();
      co_return;
    }
    a.emplace(std::move(*first));
    auto* carrier = static_cast<WebRtcStreamCarrier*>(a->webrtc());
    const std::string endpoint = *carrier->stream().local_endpoint;
    auto answering = socket_client::connect_tcp(endpoint, 2000);
    auto second = co_await std::move(answering);
    if (!second.ok()) {
      ADD_FAILURE() << second.error().message();
      co_return;
    }
    b.emplace(std::move(*second));
    protos::RendezvousMessage m;
    m.mut_nat_test_request().serial = 7;
    Status sent = co_await a->send(m);
    EXPECT_TRUE(sent.ok());
    auto got = co_await b->next();
    auto expected = m.write_to_bytes();
    EXPECT_TRUE(got.ok() && *got && expected.ok() && (*got)->to_vector() == *expected);
  });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->carrier(), stream::Stream::Carrier::WebRtc);
  auto* carrier = static_cast<WebRtcStreamCarrier*>(a->webrtc());
  WebRtcStream record = carrier->stream();
  EXPECT_FALSE(record.shared_flag->load());
  tcp::Key secret{};
  tcp::KeyExchangeTranscript transcript{};
  transcript.agreed_version = 0;
  EXPECT_TRUE(a->set_key(secret, true, transcript).ok());
  EXPECT_TRUE(record.shared_flag->load());
  auto pc = pc_of(record);
  a.reset();
  EXPECT_TRUE(wait_until([&] { return pc->closed(); }));
  stream::set_webrtc_opener(nullptr);
}

}  // namespace
}  // namespace pvk_common::webrtc
