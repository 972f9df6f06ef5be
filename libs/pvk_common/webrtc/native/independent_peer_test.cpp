// The transport on our own stack against an independent WebRTC stack: Debian's
// aiortc, run by tests/data/webrtc/aiortc_peer.py in a process of its own,
// with this side answering its offers through the transport's own set-up, and
// in the other roles offering to it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "libs/pvk_common/json/value.h"
#include "libs/pvk_common/json/writer.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/webrtc/endpoint.h"
#include "libs/pvk_common/webrtc/native/test_loopback.h"
#include "libs/pvk_common/webrtc/webrtc_stream.h"
#include "tests/support/daemons.h"
#include "tests/support/support.h"

namespace pvk_common::webrtc {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using json::BufferedValue;

const uint64_t kLimitMs = qx_test::scaled_ms(15000);

const BufferedValue* member(const BufferedValue& v, std::string_view name) {
  for (const auto& m : v.map)
    if (m.first == name) return &m.second;
  return nullptr;
}

std::string text_of(const BufferedValue& v, std::string_view name) {
  const BufferedValue* m = member(v, name);
  return m && m->is_string() ? m->s : "";
}

// One connection to the aiortc peer process: requests out, answers and events
// in, one JSON object a line.
class AiortcPeer {
 public:
  AiortcPeer()
      : daemon_([](uint16_t port) {
          return std::vector<std::string>{"/usr/bin/python3", qx_test::data_path("webrtc/aiortc_peer.py").string(),
                                          std::to_string(port)};
        }) {
    if (!daemon_.ready()) return;
    boost::system::error_code ec;
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), daemon_.port()), ec);
    if (ec) return;
    auto hello = next_with("pid", kLimitMs);
    if (hello) pid_ = pid_t(member(*hello, "pid")->u);
  }

  bool ready() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(line + "\n"), ec);
  }

  // The next object that has the member `name`; the events read on the way are
  // kept. Nothing when `limit_ms` passes first or the connection ends.
  std::optional<BufferedValue> next_with(std::string_view name, uint64_t limit_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
      auto line = read_line(deadline);
      if (!line) return std::nullopt;
      BufferedValue v;
      if (!json::parse_text(*line, v, 16)) return std::nullopt;
      if (member(v, name)) return v;
      if (member(v, "event")) events_.push_back(std::move(v));
    }
  }

  // Waits until the peer has reported the event `kind` for each label.
  bool saw_events(std::string_view kind, const std::vector<std::string>& labels, uint64_t limit_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
      bool all = true;
      for (const auto& label : labels) all = all && has_event(kind, label);
      if (all) return true;
      auto line = read_line(deadline);
      if (!line) return false;
      BufferedValue v;
      if (json::parse_text(*line, v, 16) && member(v, "event")) events_.push_back(std::move(v));
    }
  }

  bool has_event(std::string_view kind, std::string_view label) const {
    for (const auto& e : events_)
      if (text_of(e, "event") == kind && text_of(e, "label") == label) return true;
    return false;
  }

  void forget_events() { events_.clear(); }

 private:
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline) {
    bool done = false;
    boost::system::error_code error;
    asio::async_read_until(socket_, buffer_, '\n', [&](boost::system::error_code ec, size_t) {
      done = true;
      error = ec;
    });
    io_.restart();
    io_.run_until(deadline);
    if (!done) {
      socket_.cancel();
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    if (error) return std::nullopt;
    std::istream in(&buffer_);
    std::string line;
    std::getline(in, line);
    return line;
  }

  qx_test::LoopbackDaemon daemon_;
  asio::io_context io_;
  tcp::socket socket_{io_};
  asio::streambuf buffer_;
  pid_t pid_ = -1;
  std::vector<BufferedValue> events_;
};

class IndependentPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ready()) << "the aiortc peer did not start (python3-aiortc installed?)";
    Status used = loop_.use_native_stack();
    ASSERT_TRUE(used.ok()) << used.error().message();
  }
  void TearDown() override { loop_.stop(); }

  // Has the peer offer the channels (a JSON array), answers the offer through
  // the transport and gives the peer the answer with this side's loopback
  // candidate. The answering stream, or nothing after a reported failure.
  std::optional<WebRtcStream> answer_offer(const std::string& channels) {
    peer_.send(R"({"cmd":"offer","channels":)" + channels + "}");
    auto offer = peer_.next_with("endpoint", kLimitMs);
    if (!offer) {
      ADD_FAILURE() << "no offer from the peer";
      return std::nullopt;
    }
    auto opened = loop_.run(loop_.open(text_of(*offer, "endpoint"), kLimitMs), kLimitMs);
    if (!opened || !*opened) {
      ADD_FAILURE() << "open: " << (opened ? opened->error().message() : "past the deadline");
      return std::nullopt;
    }
    WebRtcStream stream = std::move(**opened);
    auto candidate = loop_.run(loopback_candidate(stream), kLimitMs);
    if (!candidate || candidate->empty()) {
      ADD_FAILURE() << "no loopback candidate";
      spawn_close(stream.peer_connection);
      return std::nullopt;
    }
    peer_.send(with_endpoint("answer", stream, *candidate));
    if (!peer_.next_with("ok", kLimitMs)) {
      ADD_FAILURE() << "the peer did not take the answer";
      spawn_close(stream.peer_connection);
      return std::nullopt;
    }
    return stream;
  }

  // The request `cmd` that carries this side's endpoint and its candidate.
  static std::string with_endpoint(const char* cmd, const WebRtcStream& stream, const std::string& candidate) {
    std::string request = fmt::format(R"({{"cmd":"{}","endpoint":)", cmd);
    json::write_string(request, *stream.local_endpoint);
    request += R"(,"candidates":[)";
    json::write_string(request, candidate);
    request += "]}";
    return request;
  }

  // The first local candidate on 127.0.0.1 ("candidate:..."), in the form the
  // peer reads; empty when gathering ends without one.
  static asio::awaitable<std::string> loopback_candidate(WebRtcStream stream) {
    auto queue = co_await stream.local_candidates->lock();
    for (;;) {
      auto receiving = queue->recv();
      std::optional<std::string> json = co_await std::move(receiving);
      if (!json) co_return std::string();
      std::string candidate = test_loopback::candidate_of(*json);
      if (candidate.find(" 127.0.0.1 ") != std::string::npos) co_return candidate;
    }
  }

  // The next message the stream reads, as text, or the error's text.
  std::string next_text(const WebRtcStream& stream, uint64_t limit_ms) {
    auto got = loop_.run(stream.next(), limit_ms);
    if (!got) return "past the deadline";
    if (!*got) return "error: " + got->error().message();
    if (!**got) return "end of stream";
    const auto bytes = (**got)->to_vector();
    return std::string(bytes.begin(), bytes.end());
  }

  void close_both(const WebRtcStream& stream) {
    peer_.send(R"({"cmd":"close"})");
    peer_.next_with("ok", kLimitMs);
    spawn_close(stream.peer_connection);
    peer_.forget_events();
  }

  AiortcPeer peer_;
  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
  test_loopback::Loopback loop_{[](const std::string& failure) { ADD_FAILURE() << failure; }};
};

// The peer opens an unordered channel, a limited-retransmit one, then two
// acceptable ones. The stream keeps "good", the first acceptable channel in the
// peer's opening order, every time; each other channel is closed. Each channel
// sends its own label as its first message, so the stream's first message
// names the channel it kept.
TEST_F(IndependentPeer, TheFirstAcceptableChannelThePeerOpenedIsKept) {
  const std::string channels =
      R"([{"label":"unordered","ordered":false},{"label":"partial","maxRetransmits":2},)"
      R"({"label":"good"},{"label":"extra"}])";
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto stream = answer_offer(channels);
    ASSERT_TRUE(stream);
    EXPECT_EQ(next_text(*stream, kLimitMs), "good");
    EXPECT_TRUE(peer_.saw_events("close", {"unordered", "partial", "extra"}, kLimitMs));
    EXPECT_FALSE(peer_.has_event("close", "good"));
    close_both(*stream);
    if (HasFailure()) break;
  }
}

// A peer that vanishes without a word (its process stopped, so no packet of
// any kind leaves it) ends the stream within about 30 s through "failed": the
// connection state closes with that reason and the waiting read ends.
TEST_F(IndependentPeer, APeerThatVanishesEndsTheStreamAsFailed) {
  log::Capture capture;
  auto stream = answer_offer(R"([{"label":"good"}])");
  ASSERT_TRUE(stream);
  ASSERT_EQ(next_text(*stream, kLimitMs), "good");
  // Alive and answering, the peer keeps the stream open through a quiet spell
  // longer than the agent waits for consent (libnice: 10 s).
  std::this_thread::sleep_for(std::chrono::seconds(15));
  const std::vector<uint8_t> ping = {0, 'p', 'i', 'n', 'g'};
  auto sent = loop_.run(stream->send(ping), kLimitMs);
  ASSERT_TRUE(sent && sent->ok());
  ASSERT_EQ(next_text(*stream, kLimitMs), std::string("\0ping", 5));
  ASSERT_EQ(::kill(peer_.pid(), SIGSTOP), 0);
  EXPECT_EQ(next_text(*stream, qx_test::scaled_ms(40000)), "end of stream");
  auto state = loop_.run(stream->wait_open(), kLimitMs);
  ::kill(peer_.pid(), SIGCONT);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->ok());
  if (!state->ok()) {
    EXPECT_EQ(state->error().message(), "WebRTC connection closed: failed");
  }
  EXPECT_EQ(capture.find("WebRTC session closing due to failed", log::Level::Debug).size(), 1u);
  spawn_close(stream->peer_connection);
}

// This side offers through the transport's set-up and the peer answers: this
// side controls ICE and is the DTLS server, the roles of the tests above
// swapped. The peer greets on the offered channel and echoes what it gets.
TEST_F(IndependentPeer, ThePeerAnswersThisSidesOffer) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto opened = loop_.run(loop_.open("webrtc://", kLimitMs), kLimitMs);
    ASSERT_TRUE(opened && *opened) << (opened ? opened->error().message() : "past the deadline");
    WebRtcStream stream = std::move(**opened);
    auto candidate = loop_.run(loopback_candidate(stream), kLimitMs);
    ASSERT_TRUE(candidate && !candidate->empty());
    peer_.send(with_endpoint("accept", stream, *candidate));
    auto reply = peer_.next_with("endpoint", kLimitMs);
    ASSERT_TRUE(reply) << "no answer from the peer";
    auto json = decode_endpoint(text_of(*reply, "endpoint"));
    ASSERT_TRUE(json) << json.error().message();
    auto answer = read_session_description(*json);
    ASSERT_TRUE(answer) << answer.error().message();
    auto applied = loop_.run(stream.peer_connection->set_remote_description(*answer), kLimitMs);
    ASSERT_TRUE(applied && applied->ok()) << (applied ? applied->error().message() : "past the deadline");
    // The peer's candidates come beside its answer.
    const BufferedValue* candidates = member(*reply, "candidates");
    ASSERT_TRUE(candidates && candidates->is_seq() && !candidates->seq.empty());
    for (const auto& c : candidates->seq) {
      auto added = loop_.run(stream.peer_connection->add_ice_candidate(c.s, 0), kLimitMs);
      ASSERT_TRUE(added && added->ok()) << (added ? added->error().message() : "past the deadline");
    }
    EXPECT_EQ(next_text(stream, kLimitMs), "bootstrap");
    const std::vector<uint8_t> ping = {0, 'p', 'i', 'n', 'g'};
    auto sent = loop_.run(stream.send(ping), kLimitMs);
    ASSERT_TRUE(sent && sent->ok());
    EXPECT_EQ(next_text(stream, kLimitMs), std::string("\0ping", 5));
    close_both(stream);
    if (HasFailure()) break;
  }
}

// A message over the read window fails the read with its real size, also
// when the SCTP layer hands it over in pieces.
TEST_F(IndependentPeer, AMessageOverTheReadWindowIsReportedWithItsSize) {
  for (int size : {70000, 200000}) {
    SCOPED_TRACE(size);
    auto stream = answer_offer(R"([{"label":"good"}])");
    ASSERT_TRUE(stream);
    ASSERT_EQ(next_text(*stream, kLimitMs), "good");
    peer_.send(R"({"cmd":"send","label":"good","size":)" + std::to_string(size) + "}");
    auto sent = peer_.next_with("ok", kLimitMs);
    ASSERT_TRUE(sent);
    ASSERT_EQ(text_of(*sent, "error"), "");
    EXPECT_EQ(next_text(*stream, kLimitMs),
              fmt::format("error: data channel read error: data channel message of {} bytes does not fit the read "
                          "buffer of 65536 bytes",
                          size));
    close_both(*stream);
  }
}

}  // namespace
}  // namespace pvk_common::webrtc
