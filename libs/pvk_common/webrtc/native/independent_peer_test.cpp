// The transport on our own stack against two independent WebRTC stacks, each
// in a process of its own: Debian's aiortc (tests/data/webrtc/aiortc_peer.py)
// and werift (tests/data/webrtc/werift/werift_peer.mjs, run by node). Both
// speak one control protocol; every test runs against each, with this side
// answering the peer's offers through the transport's own set-up, or offering
// to the peer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <openssl/sha.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "libs/pvk_common/json/value.h"
#include "libs/pvk_common/json/writer.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/webrtc/endpoint.h"
#include "libs/pvk_common/webrtc/native/native_stack.h"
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

enum class PeerKind { Aiortc, Werift };

std::string name_of(PeerKind kind) { return kind == PeerKind::Aiortc ? "aiortc" : "werift"; }

// The node program on PATH; empty when there is none.
std::string node_program() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const auto candidate = std::filesystem::path(dir) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// Why the peer cannot run here (werift without node or its modules); empty
// when it can.
std::string missing_for(PeerKind kind) {
  if (kind == PeerKind::Aiortc) return "";
  if (node_program().empty()) return "node is not on PATH";
  if (!std::filesystem::is_directory(qx_test::data_path("webrtc/werift/node_modules")))
    return "tests/data/webrtc/werift/node_modules is missing (./dev setup installs it)";
  return "";
}

std::vector<std::string> peer_argv(PeerKind kind, uint16_t port) {
  if (kind == PeerKind::Aiortc)
    return {"/usr/bin/python3", qx_test::data_path("webrtc/aiortc_peer.py").string(), std::to_string(port)};
  return {node_program(), qx_test::data_path("webrtc/werift/werift_peer.mjs").string(), std::to_string(port)};
}

// One connection to a peer process: requests out, answers and events in, one
// JSON object a line.
class TestPeer {
 public:
  explicit TestPeer(PeerKind kind) : daemon_([kind](uint16_t port) { return peer_argv(kind, port); }) {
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

  // The events kept, for a failure's message.
  std::string described_events() const {
    std::string text;
    for (const auto& e : events_) text += fmt::format("{} {}{}; ", text_of(e, "event"), text_of(e, "label"), text_of(e, "state"));
    return text;
  }

  // The next `count` "message" reports of the channel `label`, in the order
  // they came; taken out of the events kept. Nothing when `limit_ms` passes.
  std::optional<std::vector<BufferedValue>> reports(std::string_view label, size_t count, uint64_t limit_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    std::vector<BufferedValue> found;
    for (;;) {
      for (auto it = events_.begin(); it != events_.end() && found.size() < count;) {
        if (text_of(*it, "event") == "message" && text_of(*it, "label") == label) {
          found.push_back(std::move(*it));
          it = events_.erase(it);
        } else {
          ++it;
        }
      }
      if (found.size() == count) return found;
      auto line = read_line(deadline);
      if (!line) return std::nullopt;
      BufferedValue v;
      if (json::parse_text(*line, v, 16) && member(v, "event")) events_.push_back(std::move(v));
    }
  }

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

// Which side offers: the peer (this side answers through the transport's
// set-up) or this side (the peer accepts the offer).
enum class Role { PeerOffers, WeOffer };

const char* name_of(Role role) { return role == Role::PeerOffers ? "the peer offers" : "this side offers"; }

constexpr Role kRoles[] = {Role::PeerOffers, Role::WeOffer};

// `size` bytes, byte i = i % 251: what the peers send with "pattern".
std::vector<uint8_t> pattern(size_t size, size_t from = 0) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t((from + i) % 251);
  return bytes;
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  std::string hex;
  for (uint8_t b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// The value of the SDP's first "a=fingerprint:" line.
std::string fingerprint_in(std::string_view sdp) {
  const std::string_view head = "a=fingerprint:";
  const size_t at = sdp.find(head);
  if (at == std::string_view::npos) return "";
  const size_t end = sdp.find_first_of("\r\n", at);
  return std::string(sdp.substr(at + head.size(), end - at - head.size()));
}

// The SDP with the last hex digit of its fingerprint changed (unchanged when
// it has none: the test then sees the channel open).
std::string forged(std::string sdp) {
  const size_t at = sdp.find("a=fingerprint:");
  if (at == std::string::npos) return sdp;
  const size_t end = sdp.find_first_of("\r\n", at);
  char& digit = sdp[end - 1];
  digit = digit == '0' ? '1' : '0';
  return sdp;
}

// The description an endpoint text carries.
Result<SessionDescription> description_of(std::string_view endpoint) {
  auto json = decode_endpoint(endpoint);
  if (!json) return std::move(json).error();
  return read_session_description(*json);
}

class IndependentPeer : public ::testing::TestWithParam<PeerKind> {
 protected:
  void SetUp() override {
    const std::string missing = missing_for(GetParam());
    if (!missing.empty()) GTEST_SKIP() << "the werift peer cannot run: " << missing;
    peer_.emplace(GetParam());
    ASSERT_TRUE(peer_->ready()) << "the " << name_of(GetParam()) << " peer did not start";
    Status used = loop_.use_native_stack();
    ASSERT_TRUE(used.ok()) << used.error().message();
  }
  void TearDown() override { loop_.stop(); }

  struct Connected {
    WebRtcStream stream;
    std::string offer_sdp;  // as the offerer wrote it
    std::string label;      // of the channel the stream reads
  };

  // Connects in `role` with the peer's options `options` (JSON members, each
  // with a leading comma) and reads the greeting that names the channel. With
  // `forge`, the peer's description reaches the transport with a fingerprint
  // that is not its certificate's, and nothing is read.
  std::optional<Connected> connect(Role role, const std::string& options = "", bool forge = false,
                                   uint64_t timeout_ms = kLimitMs) {
    std::optional<Connected> c = role == Role::PeerOffers ? peer_offers(options, forge, timeout_ms)
                                                          : we_offer(options, forge, timeout_ms);
    if (c && !forge) {
      const std::string greeting = next_text(c->stream, kLimitMs);
      if (greeting != c->label) {
        ADD_FAILURE() << "greeting: " << greeting;
        spawn_close(c->stream.peer_connection);
        return std::nullopt;
      }
    }
    return c;
  }

  std::optional<Connected> peer_offers(const std::string& options, bool forge, uint64_t timeout_ms) {
    peer_->send(R"({"cmd":"offer","channels":[{"label":"good"}])" + options + "}");
    auto offer = peer_->next_with("endpoint", kLimitMs);
    if (!offer) {
      ADD_FAILURE() << "no offer from the peer";
      return std::nullopt;
    }
    std::string endpoint = text_of(*offer, "endpoint");
    auto description = description_of(endpoint);
    if (!description) {
      ADD_FAILURE() << "the peer's offer: " << description.error().message();
      return std::nullopt;
    }
    if (forge) {
      description->sdp = forged(description->sdp);
      endpoint = *encode_endpoint(*description, false);
    }
    auto stream = answer(endpoint, timeout_ms);
    if (!stream) return std::nullopt;
    return Connected{std::move(*stream), description->sdp, "good"};
  }

  std::optional<Connected> we_offer(const std::string& options, bool forge, uint64_t timeout_ms) {
    auto opened = open_stream("webrtc://", timeout_ms);
    if (!opened) return std::nullopt;
    auto& [stream, candidate] = *opened;
    peer_->send(with_endpoint("accept", stream, candidate, options));
    auto reply = peer_->next_with("endpoint", kLimitMs);
    if (!reply) {
      ADD_FAILURE() << "no answer from the peer";
      return std::nullopt;
    }
    auto answer = description_of(text_of(*reply, "endpoint"));
    if (!answer) {
      ADD_FAILURE() << "the peer's answer: " << answer.error().message();
      return std::nullopt;
    }
    if (forge) answer->sdp = forged(answer->sdp);
    auto applied = loop_.run(stream.peer_connection->set_remote_description(*answer), kLimitMs);
    if (!applied || !*applied) {
      ADD_FAILURE() << "set_remote_description: " << (applied ? applied->error().message() : "past the deadline");
      return std::nullopt;
    }
    // The peer's candidates come beside its answer.
    const BufferedValue* candidates = member(*reply, "candidates");
    if (!candidates || !candidates->is_seq() || candidates->seq.empty()) {
      ADD_FAILURE() << "no candidates beside the peer's answer";
      return std::nullopt;
    }
    for (const auto& c : candidates->seq) {
      auto added = loop_.run(stream.peer_connection->add_ice_candidate(c.s, 0), kLimitMs);
      if (!added || !*added) {
        ADD_FAILURE() << "add_ice_candidate: " << (added ? added->error().message() : "past the deadline");
        return std::nullopt;
      }
    }
    auto offer = description_of(*stream.local_endpoint);
    return Connected{std::move(stream), offer ? offer->sdp : "", "bootstrap"};
  }

  // Has the peer offer the channels (a JSON array), answers the offer through
  // the transport and gives the peer the answer with this side's loopback
  // candidate. The answering stream, or nothing after a reported failure.
  std::optional<WebRtcStream> answer_offer(const std::string& channels) {
    peer_->send(R"({"cmd":"offer","channels":)" + channels + "}");
    auto offer = peer_->next_with("endpoint", kLimitMs);
    if (!offer) {
      ADD_FAILURE() << "no offer from the peer";
      return std::nullopt;
    }
    return answer(text_of(*offer, "endpoint"), kLimitMs);
  }

  // Opens a stream for `endpoint` through the transport; the stream and its
  // loopback candidate, or nothing after a reported failure.
  std::optional<std::pair<WebRtcStream, std::string>> open_stream(const std::string& endpoint, uint64_t timeout_ms) {
    auto opened = loop_.run(loop_.open(endpoint, timeout_ms), kLimitMs);
    if (!opened || !*opened) {
      ADD_FAILURE() << "open: " << (opened ? opened->error().message() : "past the deadline");
      return std::nullopt;
    }
    WebRtcStream stream = std::move(**opened);
    auto candidate = loop_.run(loopback_candidate(stream), kLimitMs);
    if (!candidate || candidate->empty()) {
      ADD_FAILURE() << "no loopback candidate";
      return std::nullopt;
    }
    return std::pair{std::move(stream), std::move(*candidate)};
  }

  // Answers the offer `endpoint` through the transport and hands the answer
  // with this side's loopback candidate to the peer.
  std::optional<WebRtcStream> answer(const std::string& endpoint, uint64_t timeout_ms) {
    auto opened = open_stream(endpoint, timeout_ms);
    if (!opened) return std::nullopt;
    auto& [stream, candidate] = *opened;
    peer_->send(with_endpoint("answer", stream, candidate));
    if (!peer_->next_with("ok", kLimitMs)) {
      ADD_FAILURE() << "the peer did not take the answer";
      return std::nullopt;
    }
    return stream;
  }

  // The request `cmd` that carries this side's endpoint and its candidate.
  static std::string with_endpoint(const char* cmd, const WebRtcStream& stream, const std::string& candidate,
                                   const std::string& options = "") {
    std::string request = fmt::format(R"({{"cmd":"{}","endpoint":)", cmd);
    json::write_string(request, *stream.local_endpoint);
    request += R"(,"candidates":[)";
    json::write_string(request, candidate);
    request += "]" + options + "}";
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

  // The next message the stream reads, or the error's text.
  Result<std::vector<uint8_t>> next_bytes(const WebRtcStream& stream, uint64_t limit_ms) {
    auto got = loop_.run(stream.next(), limit_ms);
    if (!got) return Error("past the deadline");
    if (!*got) return Error("error: " + got->error().message());
    if (!**got) return Error("end of stream");
    return (**got)->to_vector();
  }

  // The next message the stream reads, as text, or the error's text.
  std::string next_text(const WebRtcStream& stream, uint64_t limit_ms) {
    auto got = next_bytes(stream, limit_ms);
    if (!got) return got.error().message();
    return std::string(got->begin(), got->end());
  }

  using Read = std::future<std::optional<Result<std::optional<bytes_codec::Bytes>>>>;

  // A read of the stream begun now, on the loopback's thread, before what the
  // test does next: the product's stream always has a read waiting while it
  // sends.
  Read read_ahead(const WebRtcStream& stream) {
    return asio::co_spawn(
        loop_.io(),
        [stream]() -> asio::awaitable<std::optional<Result<std::optional<bytes_codec::Bytes>>>> {
          co_return co_await stream.next();
        },
        asio::use_future);
  }

  // What a read begun by read_ahead gave, as next_bytes words it.
  static Result<std::vector<uint8_t>> finish(Read& read, uint64_t limit_ms) {
    if (read.wait_for(std::chrono::milliseconds(limit_ms)) != std::future_status::ready)
      return Error("past the deadline");
    auto got = *read.get();
    if (!got) return Error("error: " + got.error().message());
    if (!*got) return Error("end of stream");
    return (*got)->to_vector();
  }

  Status send(const WebRtcStream& stream, std::vector<uint8_t> message) {
    auto sent = loop_.run(send_owned(stream, std::move(message)), kLimitMs);
    if (!sent) return Error("send: past the deadline");
    return std::move(*sent);
  }

  // Waits until the stream's channel state is closed.
  static asio::awaitable<bool> until_closed(WebRtcStream stream) {
    auto rx = stream.state_rx;
    while (rx.borrow_and_update().kind != ChannelState::Kind::Closed) {
      Status changed = co_await rx.changed();
      if (!changed) break;
    }
    co_return true;
  }

  static asio::awaitable<Status> send_owned(WebRtcStream stream, std::vector<uint8_t> message) {
    co_return co_await stream.send(message);
  }

  // Closes the peer's connection and this side's, and waits until this side's
  // has closed: werift gives every connection of its process one certificate,
  // so its next offer has the same session key, and the transport would hand
  // out this session again while it still lives.
  void close_both(const WebRtcStream& stream) {
    peer_->send(R"({"cmd":"close"})");
    peer_->next_with("ok", kLimitMs);
    spawn_close(stream.peer_connection);
    EXPECT_TRUE(loop_.run(until_closed(stream), kLimitMs)) << "the stream did not close";
    peer_->forget_events();
  }

  PeerKind kind() const { return GetParam(); }

  std::optional<TestPeer> peer_;
  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
  test_loopback::Loopback loop_{[](const std::string& failure) { ADD_FAILURE() << failure; }};
};

// In either role the channel opens and carries messages both ways, and the
// stream's session key is the offer's fingerprint as the offerer wrote it
// (the peer's own SDP when it offers).
TEST_P(IndependentPeer, ConnectsInEitherRoleUnderTheOffersFingerprint) {
  for (Role role : kRoles) {
    SCOPED_TRACE(name_of(role));
    auto c = connect(role);
    ASSERT_TRUE(c);
    const std::string fingerprint = fingerprint_in(c->offer_sdp);
    EXPECT_TRUE(fingerprint.rfind("sha-256 ", 0) == 0) << fingerprint;
    EXPECT_EQ(c->stream.session_key, fingerprint);
    ASSERT_TRUE(send(c->stream, {'p', 'i', 'n', 'g'}).ok());
    EXPECT_EQ(next_text(c->stream, kLimitMs), "ping");
    close_both(c->stream);
  }
}

// This side offers through the transport's set-up and the peer answers: this
// side controls ICE and is the DTLS server, the roles of the peer's offer
// swapped. The peer greets on the offered channel and echoes what it gets.
TEST_P(IndependentPeer, ThePeerAnswersThisSidesOffer) {
  const int rounds = kind() == PeerKind::Aiortc ? 5 : 2;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto c = connect(Role::WeOffer);  // reads the greeting, "bootstrap"
    ASSERT_TRUE(c);
    const std::vector<uint8_t> ping = {0, 'p', 'i', 'n', 'g'};
    ASSERT_TRUE(send(c->stream, ping).ok());
    EXPECT_EQ(next_text(c->stream, kLimitMs), std::string("\0ping", 5));
    close_both(c->stream);
    if (HasFailure()) break;
  }
}

// Messages of the stream go out as fragments: the peer reports each fragment
// it got (size and SHA-256 of header byte and piece), and echoes it, so the
// stream reads the whole message back. The largest size runs in one role.
TEST_P(IndependentPeer, MessagesOfEverySizeArriveWholeBothWays) {
  const struct {
    Role role;
    std::vector<size_t> sizes;
  } cases[] = {
      {Role::PeerOffers, {0, 1, 70000, 1 << 20, 5 << 20}},
      {Role::WeOffer, {0, 1, 70000, 1 << 20}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(name_of(t.role));
    auto c = connect(t.role, R"(,"report":true,"receiveWindow":16777216)");
    ASSERT_TRUE(c);
    for (size_t size : t.sizes) {
      SCOPED_TRACE(size);
      const std::vector<uint8_t> message = pattern(size);
      Read echo = read_ahead(c->stream);
      ASSERT_TRUE(send(c->stream, message).ok());
      const size_t fragments = size == 0 ? 1 : (size + kFragmentPiece - 1) / kFragmentPiece;
      auto reports = peer_->reports(c->label, fragments, qx_test::scaled_ms(60000));
      ASSERT_TRUE(reports) << "the peer did not report " << fragments << " fragments";
      for (size_t i = 0; i < fragments; ++i) {
        const size_t from = i * kFragmentPiece;
        const size_t piece = std::min(kFragmentPiece, size - from);
        std::vector<uint8_t> fragment = pattern(piece, from);
        fragment.insert(fragment.begin(), i + 1 == fragments ? FRAG_END : FRAG_MORE);
        EXPECT_EQ(member((*reports)[i], "size")->u, fragment.size()) << "fragment " << i;
        EXPECT_EQ(text_of((*reports)[i], "sha256"), sha256_hex(fragment)) << "fragment " << i;
      }
      auto echoed = finish(echo, qx_test::scaled_ms(60000));
      ASSERT_TRUE(echoed) << echoed.error().message();
      EXPECT_EQ(echoed->size(), size);
      EXPECT_EQ(sha256_hex(*echoed), sha256_hex(message));
    }
    // The peer's own messages: its pattern begins with byte 0, the header of
    // a whole message, so one of n + 1 bytes reads as the n bytes after it.
    for (size_t size : {size_t(0), size_t(1), kReadWindow - 1}) {
      SCOPED_TRACE(fmt::format("from the peer: {}", size));
      Read reading = read_ahead(c->stream);
      peer_->send(fmt::format(R"({{"cmd":"send","label":"{}","size":{},"pattern":true}})", c->label, size + 1));
      auto sent = peer_->next_with("ok", kLimitMs);
      ASSERT_TRUE(sent);
      ASSERT_EQ(text_of(*sent, "error"), "");
      auto got = finish(reading, kLimitMs);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->size(), size);
      EXPECT_EQ(sha256_hex(*got), sha256_hex(pattern(size, 1)));
    }
    close_both(c->stream);
  }
}

// 2,000 small messages sent one after another come back in their order.
TEST_P(IndependentPeer, ManySmallMessagesKeepTheirOrder) {
  constexpr int kCount = 2000;
  for (Role role : kRoles) {
    SCOPED_TRACE(name_of(role));
    auto c = connect(role);
    ASSERT_TRUE(c);
    for (int i = 0; i < kCount; ++i) {
      const std::string text = fmt::format("m{}", i);
      ASSERT_TRUE(send(c->stream, std::vector<uint8_t>(text.begin(), text.end())).ok()) << i;
    }
    for (int i = 0; i < kCount; ++i) {
      const std::string got = next_text(c->stream, kLimitMs);
      ASSERT_EQ(got, fmt::format("m{}", i)) << peer_->described_events();
    }
    close_both(c->stream);
  }
}

// Senders on several tasks at once: each message of two fragments goes out
// whole (the peer echoes fragments in the order they came), and each task's
// messages keep their order.
TEST_P(IndependentPeer, ConcurrentSendersKeepEachMessageWhole) {
  constexpr int kTasks = 4;
  constexpr int kEach = 20;
  constexpr size_t kSize = kFragmentPiece + 1000;
  auto c = connect(Role::PeerOffers);
  ASSERT_TRUE(c);
  // Message k of task t: byte i = (t * 64 + k + i) % 251, its first bytes t and k.
  auto message_of = [](int t, int k) {
    std::vector<uint8_t> m = pattern(kSize, size_t(t * 64 + k));
    m[0] = uint8_t(t);
    m[1] = uint8_t(k);
    return m;
  };
  std::vector<std::future<Status>> senders;
  for (int t = 0; t < kTasks; ++t) {
    senders.push_back(asio::co_spawn(
        loop_.io(),
        [stream = c->stream, t, message_of]() -> asio::awaitable<Status> {
          for (int k = 0; k < kEach; ++k) {
            Status sent = co_await stream.send(message_of(t, k));
            if (!sent) co_return sent;
          }
          co_return ok();
        },
        asio::use_future));
  }
  int next_of[kTasks] = {};
  for (int n = 0; n < kTasks * kEach; ++n) {
    auto got = next_bytes(c->stream, kLimitMs);
    ASSERT_TRUE(got) << got.error().message() << " after " << n << " messages; " << peer_->described_events();
    ASSERT_EQ(got->size(), kSize);
    const int t = (*got)[0];
    ASSERT_LT(t, kTasks);
    EXPECT_EQ((*got)[1], next_of[t]) << "task " << t;
    EXPECT_TRUE(*got == message_of(t, (*got)[1])) << "task " << t << " message " << int((*got)[1]);
    ++next_of[t];
  }
  for (auto& sender : senders) {
    ASSERT_EQ(sender.wait_for(std::chrono::milliseconds(kLimitMs)), std::future_status::ready);
    Status sent = sender.get();
    EXPECT_TRUE(sent.ok()) << sent.error().message();
  }
  close_both(c->stream);
}

// Either side's close ends the other side's channel: a close of the peer's
// ends the stream's read; a close of this side's closes the peer's channel.
TEST_P(IndependentPeer, ACloseOnEitherSideEndsTheOther) {
  for (Role role : kRoles) {
    for (bool peer_closes : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {} closes", name_of(role), peer_closes ? "the peer" : "this side"));
      auto c = connect(role);
      ASSERT_TRUE(c);
      if (peer_closes) {
        peer_->send(R"({"cmd":"close"})");
        ASSERT_TRUE(peer_->next_with("ok", kLimitMs));
        const std::string end = next_text(c->stream, kLimitMs);
        EXPECT_TRUE(end == "end of stream" || end.rfind("error: WebRTC connection closed: ", 0) == 0) << end;
      } else {
        spawn_close(c->stream.peer_connection);
        EXPECT_TRUE(peer_->saw_events("close", {c->label}, kLimitMs)) << peer_->described_events();
      }
      close_both(c->stream);
    }
  }
}

// A description whose fingerprint is not the peer's certificate's: the DTLS
// handshake is refused and the channel never opens.
TEST_P(IndependentPeer, AForgedFingerprintIsRefused) {
  for (Role role : kRoles) {
    SCOPED_TRACE(name_of(role));
    auto c = connect(role, "", true);
    ASSERT_TRUE(c);
    auto opened = loop_.run(c->stream.wait_open(), kLimitMs);
    ASSERT_TRUE(opened) << "the channel neither opened nor failed";
    EXPECT_FALSE(opened->ok());
    close_both(c->stream);
  }
}

// A peer that never answers (in the peer's offer, it never gets this side's
// answer; in this side's offer, its answer never arrives): a send fails when
// the set-up's time is up, and closing leaves nothing of the connection.
TEST_P(IndependentPeer, APeerThatNeverAnswersFailsWithinTheDeadline) {
  const uint64_t timeout_ms = qx_test::scaled_ms(2000);
  for (Role role : kRoles) {
    SCOPED_TRACE(name_of(role));
    std::optional<WebRtcStream> stream;
    if (role == Role::PeerOffers) {
      peer_->send(R"({"cmd":"offer","channels":[{"label":"good"}]})");
      auto offer = peer_->next_with("endpoint", kLimitMs);
      ASSERT_TRUE(offer);
      auto opened = open_stream(text_of(*offer, "endpoint"), timeout_ms);
      ASSERT_TRUE(opened);
      stream = std::move(opened->first);
    } else {
      auto opened = open_stream("webrtc://", timeout_ms);
      ASSERT_TRUE(opened);
      stream = std::move(opened->first);
      peer_->send(with_endpoint("accept", *stream, opened->second));
      ASSERT_TRUE(peer_->next_with("endpoint", kLimitMs));  // and dropped
    }
    const auto start = std::chrono::steady_clock::now();
    Status sent = send(*stream, {'x'});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(sent.ok());
    if (!sent.ok()) {
      EXPECT_EQ(sent.error().message(), "WebRTC connect timeout");
    }
    EXPECT_LT(took, std::chrono::milliseconds(timeout_ms + qx_test::scaled_ms(2000)));
    // The teardown's stop() checks that every connection is released in time.
    close_both(*stream);
  }
}

// The peer opens an unordered channel, a limited-retransmit one, then two
// acceptable ones. The stream keeps "good", the first acceptable channel in the
// peer's opening order, every time; each other channel is closed. Each channel
// sends its own label as its first message, so the stream's first message
// names the channel it kept.
TEST_P(IndependentPeer, TheFirstAcceptableChannelThePeerOpenedIsKept) {
  const std::string channels =
      R"([{"label":"unordered","ordered":false},{"label":"partial","maxRetransmits":2},)"
      R"({"label":"good"},{"label":"extra"}])";
  // werift takes about a second to connect: fewer rounds keep its run short.
  const int rounds = kind() == PeerKind::Aiortc ? 50 : 10;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto stream = answer_offer(channels);
    ASSERT_TRUE(stream);
    EXPECT_EQ(next_text(*stream, kLimitMs), "good");
    EXPECT_TRUE(peer_->saw_events("close", {"unordered", "partial", "extra"}, kLimitMs));
    EXPECT_FALSE(peer_->has_event("close", "good"));
    close_both(*stream);
    if (HasFailure()) break;
  }
}

// A peer that vanishes without a word (its process stopped, so no packet of
// any kind leaves it) ends the stream after about 30 s through "failed": the
// connection state closes with that reason and the waiting read ends.
TEST_P(IndependentPeer, APeerThatVanishesEndsTheStreamAsFailed) {
  log::Capture capture;
  auto stream = answer_offer(R"([{"label":"good"}])");
  ASSERT_TRUE(stream);
  ASSERT_EQ(next_text(*stream, kLimitMs), "good");
  // A peer starved of the processor for 12 s (stopped, then let go) answers
  // nothing meanwhile, yet its consent lasts 30 s: the stream stays open.
  ASSERT_EQ(::kill(peer_->pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::seconds(12));
  ASSERT_EQ(::kill(peer_->pid(), SIGCONT), 0);
  const std::vector<uint8_t> ping = {0, 'p', 'i', 'n', 'g'};
  auto sent = loop_.run(stream->send(ping), kLimitMs);
  ASSERT_TRUE(sent && sent->ok());
  ASSERT_EQ(next_text(*stream, kLimitMs), std::string("\0ping", 5)) << peer_->described_events();
  // Stopped for good, it is given up once 30 s have passed without a word.
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(peer_->pid(), SIGSTOP), 0);
  EXPECT_EQ(next_text(*stream, qx_test::scaled_ms(45000)), "end of stream");
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(25));
  auto state = loop_.run(stream->wait_open(), kLimitMs);
  ::kill(peer_->pid(), SIGCONT);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->ok());
  if (!state->ok()) {
    EXPECT_EQ(state->error().message(), "WebRTC connection closed: failed");
  }
  EXPECT_EQ(capture.find("WebRTC session closing due to failed", log::Level::Debug).size(), 1u);
  spawn_close(stream->peer_connection);
}

// A message over the read window fails the read with its real size, also
// when the SCTP layer hands it over in pieces.
TEST_P(IndependentPeer, AMessageOverTheReadWindowIsReportedWithItsSize) {
  for (int size : {70000, 200000}) {
    SCOPED_TRACE(size);
    auto stream = answer_offer(R"([{"label":"good"}])");
    ASSERT_TRUE(stream);
    ASSERT_EQ(next_text(*stream, kLimitMs), "good");
    peer_->send(R"({"cmd":"send","label":"good","size":)" + std::to_string(size) + "}");
    auto sent = peer_->next_with("ok", kLimitMs);
    ASSERT_TRUE(sent);
    ASSERT_EQ(text_of(*sent, "error"), "");
    EXPECT_EQ(next_text(*stream, kLimitMs),
              fmt::format("error: data channel read error: data channel message of {} bytes does not fit the read "
                          "buffer of 65536 bytes",
                          size));
    close_both(*stream);
  }
}

// On the raw channel, a message longer than the reader's buffer is dropped
// whole: the next read gets the peer's next message, not the rest of it.
TEST_P(IndependentPeer, AnOversizedMessageIsDroppedWhole) {
  for (size_t size : {size_t(70000), size_t(200000)}) {
    SCOPED_TRACE(size);
    auto c = connect(Role::PeerOffers, R"(,"echo":false)");
    ASSERT_TRUE(c);
    auto raw = loop_.run(c->stream.get_detached_channel(), kLimitMs);
    ASSERT_TRUE(raw && *raw);
    std::shared_ptr<RawChannel> channel = **raw;
    for (size_t sending : {size, size_t(5)}) {
      peer_->send(fmt::format(R"({{"cmd":"send","label":"good","size":{},"pattern":true}})", sending));
      auto sent = peer_->next_with("ok", kLimitMs);
      ASSERT_TRUE(sent);
      ASSERT_EQ(text_of(*sent, "error"), "");
    }
    std::vector<uint8_t> buffer(kReadWindow);
    auto read_one = [&]() -> asio::awaitable<Result<size_t>> { co_return co_await channel->read(buffer); };
    auto first = loop_.run(read_one(), kLimitMs);
    ASSERT_TRUE(first);
    ASSERT_FALSE(*first);
    EXPECT_EQ(first->error().message(),
              fmt::format("data channel message of {} bytes does not fit the read buffer of 65536 bytes", size));
    auto second = loop_.run(read_one(), kLimitMs);
    ASSERT_TRUE(second);
    ASSERT_TRUE(*second) << second->error().message();
    ASSERT_EQ(**second, 5u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 5), pattern(5));
    close_both(c->stream);
  }
}

// The stream's reader waits while it sends, and the peer echoes every fragment
// back at once: sixteen messages of 1 MiB sent one after another queue past the
// channel's high mark and leave the stream open, and every message comes back
// whole. (One message of 5 MiB does the same in the table of sizes.)
TEST_P(IndependentPeer, LargeSendsWithAReadWaitingKeepTheStream) {
  struct Case {
    const char* name;
    size_t size;
    int count;
  };
  const Case cases[] = {{"sixteen of 1 MiB", 1 << 20, 16}};
  for (Role role : kRoles) {
    SCOPED_TRACE(name_of(role));
    auto c = connect(role, R"(,"receiveWindow":16777216)");
    ASSERT_TRUE(c);
    for (const Case& t : cases) {
      SCOPED_TRACE(t.name);
      // Message k: the pattern from k on.
      auto reader = asio::co_spawn(
          loop_.io(),
          [stream = c->stream, t]() -> asio::awaitable<Status> {
            for (int k = 0; k < t.count; ++k) {
              auto got = co_await stream.next();
              if (!got) co_return Error(fmt::format("message {}: error: {}", k, got.error().message()));
              if (!*got) co_return Error(fmt::format("message {}: end of stream", k));
              if ((*got)->to_vector() != pattern(t.size, size_t(k)))
                co_return Error(fmt::format("message {} of {} bytes is not what was sent", k, (*got)->size()));
            }
            co_return ok();
          },
          asio::use_future);
      for (int k = 0; k < t.count; ++k) {
        Status sent = send(c->stream, pattern(t.size, size_t(k)));
        ASSERT_TRUE(sent.ok()) << "message " << k << ": " << sent.error().message() << "; " << peer_->described_events();
      }
      ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(qx_test::scaled_ms(60000))), std::future_status::ready);
      Status read = reader.get();
      EXPECT_TRUE(read.ok()) << read.error().message() << "; " << peer_->described_events();
    }
    close_both(c->stream);
  }
}

// A send that cannot finish in its time ends as a time-out, also while a read
// waits (the read must not take the drained send queue for the channel's end).
TEST_P(IndependentPeer, ASendPastItsTimeEndsAsATimeoutWithAReadWaiting) {
  auto c = connect(Role::PeerOffers, R"(,"echo":false)");
  ASSERT_TRUE(c);
  Read reading = read_ahead(c->stream);
  WebRtcStream hurried = c->stream;
  // Not scaled: far less than the message takes on any machine, more than the
  // queue takes to drain below its low mark.
  hurried.timeout_ms = 1000;
  Status sent = send(hurried, std::vector<uint8_t>(size_t(256) << 20, 0x5a));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "WebRTC send timeout");
  // The time-out closes the connection, which ends the read.
  (void)finish(reading, kLimitMs);
  close_both(c->stream);
}

// This process's resident memory in bytes.
size_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return size_t(resident) * size_t(::sysconf(_SC_PAGESIZE));
}

// A peer that sends while this side does not read is held back: this process
// grows by little more than what a channel may hold, the peer's buffered
// amount stays high, and once reading starts every message arrives intact and
// in order.
TEST_P(IndependentPeer, ASlowReaderHoldsThePeerBack) {
  constexpr size_t kSize = 60000;
  constexpr int kCount = 200 * 1000 * 1000 / int(kSize);
  auto c = connect(Role::PeerOffers, R"(,"echo":false)");
  ASSERT_TRUE(c);
  const size_t before = resident_bytes();
  peer_->send(fmt::format(R"({{"cmd":"flood","label":"{}","count":{},"size":{}}})", c->label, kCount, kSize));
  ASSERT_TRUE(peer_->next_with("ok", kLimitMs));
  // Held back: the peer's count stands still for a second with much buffered.
  uint64_t sent = 0, buffered = 0;
  int still = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(qx_test::scaled_ms(60000));
  while (still < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    peer_->send(fmt::format(R"({{"cmd":"buffered","label":"{}"}})", c->label));
    auto answer = peer_->next_with("buffered", kLimitMs);
    ASSERT_TRUE(answer);
    const uint64_t now_sent = member(*answer, "sent")->u;
    buffered = member(*answer, "buffered")->u;
    still = now_sent == sent ? still + 1 : 0;
    sent = now_sent;
  }
  const size_t grown = resident_bytes() - std::min(before, resident_bytes());
  std::printf("%s: held back after %llu messages (%.1f MB), %llu bytes buffered at the peer, grown by %.1f MiB\n",
              name_of(kind()).c_str(), static_cast<unsigned long long>(sent), double(sent) * kSize / 1e6,
              static_cast<unsigned long long>(buffered), double(grown) / (1 << 20));
  EXPECT_EQ(still, 5) << "the peer was never held back";
  EXPECT_LT(sent, uint64_t(kCount));
  EXPECT_GT(buffered, uint64_t(1) << 20);
  EXPECT_LT(grown, size_t(16) << 20);
  std::vector<uint8_t> body = pattern(kSize - 5);
  for (int i = 0; i < kCount; ++i) {
    auto got = next_bytes(c->stream, kLimitMs);
    ASSERT_TRUE(got) << "message " << i << ": " << got.error().message();
    ASSERT_EQ(got->size(), kSize - 1) << "message " << i;
    const uint32_t index = uint32_t((*got)[0]) << 24 | uint32_t((*got)[1]) << 16 | uint32_t((*got)[2]) << 8 | (*got)[3];
    ASSERT_EQ(index, uint32_t(i));
    ASSERT_TRUE(std::equal(body.begin(), body.end(), got->begin() + 4)) << "message " << i;
  }
  close_both(c->stream);
}

INSTANTIATE_TEST_SUITE_P(Peers, IndependentPeer, ::testing::Values(PeerKind::Aiortc, PeerKind::Werift),
                         [](const ::testing::TestParamInfo<PeerKind>& info) { return name_of(info.param); });

}  // namespace
}  // namespace pvk_common::webrtc
