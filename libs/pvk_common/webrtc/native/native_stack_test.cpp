/*
 * Connects peer connections of the stack to each other inside one process and checks what each
 * side sees: messages, channel counts, certificates, candidates and states. A Side records what
 * its handlers report in watches, which the tests await. connect() carries descriptions and
 * candidates between two sides, and open_pair() goes on until both ends of the first channel are
 * detached. Test bodies are coroutines that run() starts on a two-thread runtime under a deadline.
 * Connections have to be closed by the time a body ends, because TearDown() fails the test while
 * the process still holds a live one.
 */
#include "libs/pvk_common/webrtc/native/native_stack.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/pvk_common/proxy_connect.h"
#include "libs/pvk_common/webrtc/async.h"
#include "libs/pvk_common/webrtc/io_runtime.h"
#include "tests/support/daemons.h"
#include "tests/support/support.h"
#include "libs/pvk_common/base/blocking.h"
#include "libs/pvk_common/log/detached.h"

namespace pvk_common::webrtc::native {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// A body's bound: the slowest case (a pair failing after libnice's backed-off
// binding requests) takes about 7 s on an idle machine, so leave room for load.
const uint64_t kTestLimitMs = qx_test::scaled_ms(20000);

bool is_loopback_v4(const asio::ip::address& a) { return a.is_v4() && a.to_v4() == asio::ip::address_v4::loopback(); }

// Keeps a test's ICE traffic on the machine and allows detach(), which open_pair() depends on.
SettingOptions loopback_options() {
  SettingOptions o;
  o.candidate_ip_filter = is_loopback_v4;
  o.detach_data_channels = true;
  return o;
}

// Waits until `pred` holds for the watch's value.
template <class T, class Pred>
asio::awaitable<T> until(WatchReceiver<T>& rx, Pred pred) {
  for (;;) {
    // The value is looked at before the first wait, so a predicate that already holds returns
    // without needing another change.
    T value = rx.borrow_and_update();
    if (pred(value)) co_return value;
    auto changed = rx.changed();
    Status st = co_await std::move(changed);
    // The watch has ended, and the last value is returned although the predicate does not hold for
    // it. A caller that can meet this must test the value again, as reaches() and
    // forward_candidates() do.
    if (!st) co_return value;
  }
}

template <class T>
struct Watched {
  // Starts from T{}: an empty list, false or a null pointer. The pair is made once and then split
  // by the constructor below, so that both halves belong to the same watch.
  Watched() : Watched(make_watch<T>(T{})) {}
  explicit Watched(std::pair<WatchSender<T>, WatchReceiver<T>> p) : tx(std::move(p.first)), rx(std::move(p.second)) {}
  // Appends to a vector-valued watch.
  template <class V>
  void append(V v) {
    // Copies the list, extends it and sends it back. Two appends at the same time could each start
    // from the same list and lose an entry, so callers must not overlap: Side takes its mutex, and
    // SilentPeer appends from a single coroutine.
    auto all = rx.borrow();
    all.push_back(std::move(v));
    tx.send(std::move(all));
  }
  WatchSender<T> tx;
  WatchReceiver<T> rx;
};

// One peer connection with everything its handlers reported.
struct Side {
  std::shared_ptr<PeerConnection> pc;
  std::mutex mu;  // serialises the appends below
  Watched<std::vector<PeerConnectionState>> states;
  // An empty entry marks the end of gathering.
  Watched<std::vector<std::optional<IceCandidate>>> candidates;
  Watched<std::shared_ptr<DataChannel>> remote_channel;  // the first channel the peer opened
  Watched<bool> remote_open;

  // Returns null after recording a failure, so callers must test the result. The handlers are in
  // place before the side is handed out, and gathering begins only with a local description, so no
  // candidate is missed.
  static asio::awaitable<std::shared_ptr<Side>> make(Stack& stack, asio::any_io_executor ex, SettingOptions options,
                                                      Configuration config = {}) {
    auto side = std::make_shared<Side>();
    auto making = stack.new_peer_connection(ex, std::move(options), std::move(config));
    auto pc = co_await std::move(making);
    if (!pc) {
      ADD_FAILURE() << "new_peer_connection: " << pc.error().message();
      co_return nullptr;
    }
    side->pc = *pc;
    // The connection holds its handlers and the side holds the connection. A shared pointer in the
    // handlers would close that circle and could keep both alive past the test.
    std::weak_ptr<Side> weak = side;
    side->pc->on_peer_connection_state_change([weak](PeerConnectionState s) -> asio::awaitable<void> {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu);
        self->states.append(s);
      }
      co_return;
    });
    side->pc->on_ice_candidate([weak](std::optional<IceCandidate> c) -> asio::awaitable<void> {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu);
        self->candidates.append(std::move(c));
      }
      co_return;
    });
    side->pc->on_data_channel([weak](std::shared_ptr<DataChannel> ch) -> asio::awaitable<void> {
      auto self = weak.lock();
      // Only the first channel is kept; later ones are let go without an open handler.
      if (!self || self->remote_channel.rx.borrow()) co_return;
      // Set before the channel is published below, so that whoever wakes on remote_channel finds
      // the open handler already in place.
      ch->on_open([weak]() -> asio::awaitable<void> {
        if (auto s = weak.lock()) s->remote_open.tx.send(true);
        co_return;
      });
      self->remote_channel.tx.send(ch);
    });
    co_return side;
  }

  // Two sides on loopback, `config` for both; a side not made is null.
  static asio::awaitable<std::pair<std::shared_ptr<Side>, std::shared_ptr<Side>>> make_two(
      Stack& stack, asio::any_io_executor ex, Configuration config = {}) {
    // The sides are made one after the other. A failure of the first does not stop the second, so
    // callers have to test both.
    auto making_a = make(stack, ex, loopback_options(), config);
    auto a = co_await std::move(making_a);
    auto making_b = make(stack, ex, loopback_options(), std::move(config));
    auto b = co_await std::move(making_b);
    co_return std::pair{std::move(a), std::move(b)};
  }

  // Looks through the whole history, so a state that has already come and gone still counts. The
  // second search is needed because until() also returns when the watch ends without the state.
  asio::awaitable<bool> reaches(PeerConnectionState state) {
    auto seen = co_await until(states.rx, [state](const std::vector<PeerConnectionState>& v) {
      return std::find(v.begin(), v.end(), state) != v.end();
    });
    co_return std::find(seen.begin(), seen.end(), state) != seen.end();
  }
  // The candidates once gathering has completed.
  asio::awaitable<std::vector<IceCandidate>> gathered() {
    // Complete once the last entry is the empty one: {c1, c2, empty} gives c1 and c2.
    auto all = co_await until(candidates.rx, [](const std::vector<std::optional<IceCandidate>>& v) {
      return !v.empty() && !v.back();
    });
    std::vector<IceCandidate> out;
    for (auto& c : all)
      if (c) out.push_back(*c);
    co_return out;
  }
};

// Hands every local candidate that `candidates` reports to `to`, until
// gathering completes or either side is gone.
asio::awaitable<void> forward_candidates(WatchReceiver<std::vector<std::optional<IceCandidate>>> candidates,
                                         std::weak_ptr<Side> to) {
  // The number of entries already handed over. With next at 2, the wait ends when a third entry
  // exists, and the inner loop then hands over everything that has piled up since.
  size_t next = 0;
  for (;;) {
    auto all = co_await until(candidates,
                              [next](const std::vector<std::optional<IceCandidate>>& v) { return v.size() > next; });
    if (all.size() <= next) co_return;  // the sending side is gone
    for (; next < all.size(); ++next) {
      // Held only while one candidate is handed over, so that the forwarder, which runs detached,
      // does not keep the other side alive between candidates.
      auto target = to.lock();
      if (!all[next] || !target) co_return;
      // The attribute comes without its prefix; it is put back here as signalling would carry it,
      // and add_ice_candidate() strips it again.
      auto added = target->pc->add_ice_candidate("candidate:" + all[next]->attribute, all[next]->sdp_mline_index);
      Status st = co_await std::move(added);
      if (!st) ADD_FAILURE() << "add_ice_candidate: " << st.error().message();
    }
  }
}

// What connect() leaves behind. The channel is null when a step failed, and the offer is the text
// as made, before any edit on its way to the answerer.
struct Connected {
  std::shared_ptr<DataChannel> channel;  // the offerer's "bootstrap"
  std::string offer;
  std::string answer;
};

// The test's signalling between an offerer `a` (which opens a channel
// "bootstrap") and an answerer `b`; `edit_offer` may change the offer on its
// way to `b`.
asio::awaitable<Connected> connect(std::shared_ptr<Side> a, std::shared_ptr<Side> b,
                                   std::function<std::string(std::string)> edit_offer = {}) {
  // Made before any description exists: it waits in the connection and opens once the transport is
  // up.
  auto made = a->pc->create_data_channel("bootstrap", DataChannelInit{});
  auto ch = co_await std::move(made);
  if (!ch) {
    ADD_FAILURE() << "create_data_channel: " << ch.error().message();
    co_return Connected{};
  }
  auto offering = a->pc->create_offer();
  auto offer = co_await std::move(offering);
  if (!offer) {
    ADD_FAILURE() << "create_offer: " << offer.error().message();
    co_return Connected{};
  }
  auto set_a = a->pc->set_local_description(*offer);
  Status st = co_await std::move(set_a);
  if (!st) ADD_FAILURE() << "offerer set_local_description: " << st.error().message();
  // Only the copy meant for `b` is edited; `a` has already set the offer as it made it. The tests
  // can so show `b` something `a` never said.
  SessionDescription sent = *offer;
  if (edit_offer) sent.sdp = edit_offer(sent.sdp);
  // The order of these calls matters. create_answer() needs the remote offer, the answerer's local
  // description starts its gathering and its session, and the offerer accepts an answer only after
  // its own offer has been set.
  auto set_b = b->pc->set_remote_description(sent);
  st = co_await std::move(set_b);
  if (!st) ADD_FAILURE() << "answerer set_remote_description: " << st.error().message();
  auto answering = b->pc->create_answer();
  auto answer = co_await std::move(answering);
  if (!answer) {
    ADD_FAILURE() << "create_answer: " << answer.error().message();
    co_return Connected{};
  }
  auto set_b_local = b->pc->set_local_description(*answer);
  st = co_await std::move(set_b_local);
  if (!st) ADD_FAILURE() << "answerer set_local_description: " << st.error().message();
  auto set_a_remote = a->pc->set_remote_description(*answer);
  st = co_await std::move(set_a_remote);
  if (!st) ADD_FAILURE() << "offerer set_remote_description: " << st.error().message();
  auto ex = co_await asio::this_coro::executor;
  // Forwarding may start this late because the watches keep every candidate since gathering began
  // and the forwarder reads from the first one. The two coroutines go on after connect() has
  // returned.
  asio::co_spawn(ex, forward_candidates(a->candidates.rx, b), pvk_common::log::Detached{});
  asio::co_spawn(ex, forward_candidates(b->candidates.rx, a), pvk_common::log::Detached{});
  co_return Connected{*ch, offer->sdp, answer->sdp};
}

// Both ends of the bootstrap channel, open, and detached.
struct OpenPair {
  std::shared_ptr<RawChannel> a;
  std::shared_ptr<RawChannel> b;
  std::shared_ptr<DataChannel> channel_a;
  std::shared_ptr<DataChannel> channel_b;
};

// Declared here because open_pair() uses it ahead of its definition.
asio::awaitable<void> opened(std::shared_ptr<DataChannel> ch);

asio::awaitable<std::optional<OpenPair>> open_pair(std::shared_ptr<Side> a, std::shared_ptr<Side> b,
                                                   Connected* out = nullptr,
                                                   std::function<std::string(std::string)> edit_offer = {}) {
  auto connecting = connect(a, b, std::move(edit_offer));
  Connected c = co_await std::move(connecting);
  if (!c.channel) co_return std::nullopt;
  if (out) *out = c;
  // Both ends must be open before they are detached, since detach() fails on a channel that is
  // not. The offerer's end is awaited first, then the arrival of the answerer's end, then its
  // opening.
  co_await opened(c.channel);
  auto ch_b = co_await until(b->remote_channel.rx, [](const std::shared_ptr<DataChannel>& ch) { return ch != nullptr; });
  co_await until(b->remote_open.rx, [](bool v) { return v; });
  auto raw_a = c.channel->detach();
  auto raw_b = ch_b->detach();
  if (!raw_a || !raw_b) {
    ADD_FAILURE() << "detach failed";
    co_return std::nullopt;
  }
  co_return OpenPair{*raw_a, *raw_b, c.channel, ch_b};
}

// The fingerprint attribute's value ("sha-256 AB:...") of an SDP text.
std::string fingerprint_of(const std::string& sdp) {
  const std::string attr = "a=fingerprint:";
  const size_t at = sdp.find(attr);
  if (at == std::string::npos) return {};
  // Stops at either character of the line end, so "a=fingerprint:sha-256 AB\r\n" gives "sha-256
  // AB". Without a line end the length is huge and substr() cuts it to the rest of the text.
  const size_t end = sdp.find_first_of("\r\n", at);
  return sdp.substr(at + attr.size(), end - at - attr.size());
}

// "sha-256 AB:CD:..." of a PEM certificate, with OpenSSL.
std::string sha256_of_certificate(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so the string must live until
  // BIO_free().
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // A text that equals no fingerprint, so that the comparison in the test fails and prints the
  // reason.
  if (!cert) return "unreadable certificate";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  X509_free(cert);
  std::string out = "sha-256 ";
  // Upper-case pairs joined by colons, the form the descriptions use: the bytes 0xAB and 0x0C give
  // "sha-256 AB:0C".
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{}{:02X}", i ? ":" : "", md[i]);
  return out;
}

// Waits until `ch` opens.
asio::awaitable<void> opened(std::shared_ptr<DataChannel> ch) {
  // Shared with the handler, which the channel may still hold after this coroutine has been ended
  // by a deadline.
  auto w = std::make_shared<Watched<bool>>();
  ch->on_open([w]() -> asio::awaitable<void> {
    w->tx.send(true);
    co_return;
  });
  co_await until(w->rx, [](bool v) { return v; });
}

// GoogleTest makes a new fixture for each test, so runtime and stack are not carried over. The
// GLib thread and the lossy path setting belong to the process and are, so a test that changes the
// path has to put it back.
class NativeStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = IoRuntime::build();
    // A fatal failure in SetUp() keeps the test body from running, so no body meets a missing
    // runtime.
    ASSERT_TRUE(built);
    runtime = *built;
    ex = runtime->executor();
  }
  void TearDown() override {
    // A body that hung past its deadline still uses the stack and the
    // runtime: it ends before they go, or the program stops here.
    for (auto& body : unfinished_) {
      // A body that does end here has its answer left unread: run() has already failed the test
      // for it.
      if (body.wait_for(qx_test::scaled(milliseconds(30000))) != std::future_status::ready) {
        ADD_FAILURE() << "a test body that hung never ended";
        std::abort();
      }
    }
    // Every connection of the test is closed and gone: none may linger.
    EXPECT_TRUE(wait_until_released(qx_test::scaled(milliseconds(3000))));
  }

  // Runs `body` on `on`, failing the test when it does not finish in time or
  // answers false.
  void run(asio::any_io_executor on, asio::awaitable<bool> body, uint64_t limit_ms = kTestLimitMs) {
    // Two limits guard a body. within() ends one that is waiting when the time is up; the wait on
    // the future below allows 3 s more (scaled) and catches one that does not end even then, for
    // instance because it blocks its thread.
    auto bounded = proxy::within(limit_ms, std::move(body));
    auto fut = asio::co_spawn(on, std::move(bounded), asio::use_future);
    if (fut.wait_for(milliseconds(limit_ms + qx_test::scaled_ms(3000))) != std::future_status::ready) {
      ADD_FAILURE() << "test body hung";
      // Kept instead of dropped, because the coroutine still refers to the stack and the runtime
      // and TearDown() has to wait for it.
      unfinished_.push_back(std::move(fut));
      return;
    }
    // An exception thrown by the body comes out here. An empty result means that the deadline
    // passed, and false that the body gave up early.
    auto result = fut.get();
    ASSERT_TRUE(result.has_value()) << "test body ran past its deadline";
    EXPECT_TRUE(*result);
  }

  // The runtime of the transport: an io_context run by two threads.
  std::shared_ptr<IoRuntime> runtime;
  asio::any_io_executor ex;
  std::shared_ptr<Stack> stack = make_stack();

 private:
  std::vector<std::future<std::optional<bool>>> unfinished_;  // bodies that hung
};

// By the time `b` is closed it may already be ending because `a` has gone. close() then waits for
// the close in progress and still answers success, so both checks hold in either order of events.
asio::awaitable<void> close_both(std::shared_ptr<Side> a, std::shared_ptr<Side> b) {
  auto closing_a = a->pc->close();
  Status st = co_await std::move(closing_a);
  EXPECT_TRUE(st);
  auto closing_b = b->pc->close();
  st = co_await std::move(closing_b);
  EXPECT_TRUE(st);
}

TEST_F(NativeStackTest, FramesTravelWholeBothWaysOnDetachedChannels) {
  // The lambda captures nothing and is handed what it needs as arguments: arguments live in the
  // coroutine's frame, while captures would live in the lambda object, which is destroyed before
  // the coroutine is done. The stack goes by reference and belongs to the fixture, which outlives
  // the body.
  run(ex, [](Stack& stack, asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto making = Side::make_two(stack, ex);
    auto [a, b] = co_await std::move(making);
    if (!a || !b) co_return false;
    auto opening = open_pair(a, b);
    auto pair = co_await std::move(opening);
    if (!pair) co_return false;
    EXPECT_EQ(pair->channel_b->label(), "bootstrap");
    EXPECT_TRUE(pair->channel_b->ordered());
    EXPECT_FALSE(pair->channel_b->max_retransmits());
    EXPECT_FALSE(pair->channel_b->max_packet_lifetime_ms());
    std::vector<uint8_t> buffer(65536);
    // An empty message, one of odd length, and one that fills the reader's buffer exactly. A read
    // of the empty message answers 0, the same number as a read at the end of a channel.
    for (size_t size : {size_t(0), size_t(60001), size_t(65536)}) {
      for (int dir = 0; dir < 2; ++dir) {
        auto& from = dir == 0 ? pair->a : pair->b;
        auto& to = dir == 0 ? pair->b : pair->a;
        std::vector<uint8_t> message(size);
        // The bytes depend on size and direction, so a message delivered to the wrong reader does
        // not match. For size 60001 the first byte is 97 in one direction and 98 in the other.
        for (size_t i = 0; i < size; ++i) message[i] = uint8_t(i * 7 + size + dir);
        auto writing = from->write(message);
        Status st = co_await std::move(writing);
        EXPECT_TRUE(st) << size << ": " << (st ? "" : st.error().message());
        // Overwrites what the previous read left, so that old bytes cannot pass for the new
        // message.
        std::fill(buffer.begin(), buffer.end(), uint8_t(0xEE));
        auto reading = to->read(buffer);
        auto n = co_await std::move(reading);
        if (!n) {
          ADD_FAILURE() << size << ": read failed: " << n.error().message();
          continue;
        }
        EXPECT_EQ(*n, size) << "dir " << dir;
        EXPECT_TRUE(std::equal(message.begin(), message.end(), buffer.begin())) << size << " dir " << dir;
      }
    }
    // A message longer than the reader's buffer is an error, and the channel
    // carries on.
    std::vector<uint8_t> big(60001, 1);
    auto writing = pair->a->write(big);
    EXPECT_TRUE(co_await std::move(writing));
    std::vector<uint8_t> small(1000);
    auto reading = pair->b->read(small);
    // The failed read uses the message up: the read further down gets the three bytes of the next
    // message and not the remainder of this one.
    EXPECT_FALSE(co_await std::move(reading));
    std::vector<uint8_t> last{1, 2, 3};
    writing = pair->a->write(last);
    EXPECT_TRUE(co_await std::move(writing));
    reading = pair->b->read(small);
    auto n = co_await std::move(reading);
    EXPECT_TRUE(n && *n == 3);
    auto closing = close_both(a, b);
    co_await std::move(closing);
    co_return true;
  }(*stack, ex));
}

// The pair's bootstrap channel still carries a message from a to b.
asio::awaitable<void> still_carries(const OpenPair& pair) {
  std::vector<uint8_t> message{1, 2, 3}, buffer(16);
  // The channel must have nothing unread on it, or the read below would return an older message in
  // place of this one.
  auto writing = pair.a->write(message);
  EXPECT_TRUE(co_await std::move(writing));
  auto reading = pair.b->read(buffer);
  auto n = co_await std::move(reading);
  EXPECT_TRUE(n && *n == 3);
}

// Waits (polling) until `done` holds, for at most `limit_ms`.
asio::awaitable<bool> eventually(std::function<bool()> done, uint64_t limit_ms) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(limit_ms);
  while (!done()) {
    // Tested after done(), so the condition is looked at once even with a limit of zero, and a
    // condition that comes true during the last pause still counts.
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    // A timer and not a sleep: the runtime's threads also serve the connections under test and
    // must not block.
    asio::steady_timer timer(ex, milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// A peer of our own stack made hostile: it opens channel after channel with
// labels and protocols of 30,000 bytes each, round after round, so that stream
// ids are reused. The answerer closes each (as the transport's set-up closes
// extra channels) and lets go of it once both sides have reset it; no more
// than a budget of such channels is held at once, the rest are refused. The
// other way round, the offerer refuses every channel the answerer opens. Each
// side ends holding its bootstrap channel alone.
TEST_F(NativeStackTest, ChannelsAPeerOpensAreLetGo) {
  run(ex, [](Stack& stack, asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto making = Side::make_two(stack, ex);
    auto [a, b] = co_await std::move(making);
    if (!a || !b) co_return false;
    auto opening = open_pair(a, b);
    auto pair = co_await std::move(opening);
    if (!pair) co_return false;
    // Replaces the answerer's handler only after open_pair() is done with the first one, so the
    // bootstrap channel is not among those closed.
    b->pc->on_data_channel([](std::shared_ptr<DataChannel> ch) -> asio::awaitable<void> {
      // The handler holds the channel it belongs to, so that the close has a channel to work on
      // although the test keeps no other reference.
      ch->on_open([ch]() -> asio::awaitable<void> {
        auto closing = ch->close();
        co_await std::move(closing);
      });
      co_return;
    });
    // The highest count seen while sampling. The bound checked at the end is 18: 1048576 / 60000
    // gives 17 whole channels of the budget, and the bootstrap channel is one more.
    size_t most = 0;
    for (int round = 0; round < 10; ++round) {
      for (auto* side : {a.get(), b.get()}) {
        // What the side that did not open them holds.
        PeerConnection& other = side == a.get() ? *b->pc : *a->pc;
        // Holds on to the opener's handles until the round has settled, so the count has to fall
        // although the opener still has references to its channels.
        std::vector<std::shared_ptr<DataChannel>> made;
        // Forty channels of 60,000 bytes come to 2,400,000 bytes, more than twice the budget, so a
        // pass cannot fit at once.
        for (int i = 0; i < 40; ++i) {
          DataChannelInit init;
          init.protocol = std::string(30000, 'p');
          auto creating = side->pc->create_data_channel(std::string(30000, 'l'), init);
          auto ch = co_await std::move(creating);
          if (!ch) co_return false;
          made.push_back(*ch);
          most = std::max(most, held_channels(other));
        }
        // Settled means that each side holds one channel, the bootstrap. The count is also sampled
        // here, since channels may still arrive after the last one was created.
        const bool settled = co_await eventually(
            [&] {
              most = std::max(most, held_channels(other));
              return held_channels(*a->pc) == 1 && held_channels(*b->pc) == 1;
            },
            kTestLimitMs / 2);
        EXPECT_TRUE(settled) << "round " << round << (side == a.get() ? ", the offerer" : ", the answerer")
                             << " opening: held " << held_channels(*a->pc) << " and " << held_channels(*b->pc);
        // A later round would start from a wrong count, so the test ends at the first one that
        // does not settle.
        if (!settled) co_return false;
      }
    }
    // The bootstrap and the channels whose labels and protocols fit 1 MiB.
    EXPECT_LE(most, 1u + (1u << 20) / 60000u);
    auto carrying = still_carries(*pair);
    co_await std::move(carrying);
    auto closing = close_both(a, b);
    co_await std::move(closing);
    co_return true;
  }(*stack, ex));
}

// A peer of our own stack made hostile: told that this side takes messages of
// 4 MiB, it sends messages of 1 MiB on a channel without retransmissions over a
// lossy path, each followed by small ones. A large message arrives whole (and
// its read fails with its size) or is abandoned midway by the peer; either
// way nothing of it is left behind, and the small messages after it arrive
// whole and in order.
TEST_F(NativeStackTest, AnAbandonedLargeMessageLeavesNothingBehind) {
  run(ex, [](Stack& stack, asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto making = Side::make_two(stack, ex);
    auto [a, b] = co_await std::move(making);
    if (!a || !b) co_return false;
    auto opening = open_pair(a, b, nullptr, [](std::string offer) {
      // This must match the line that the stack writes. If it is not found the offer goes through
      // unchanged, and the writes of 1 MiB below would exceed the limit the answerer was told.
      const std::string from = "a=max-message-size:65536";
      const size_t at = offer.find(from);
      if (at != std::string::npos) offer.replace(at, from.size(), "a=max-message-size:4194304");
      return offer;
    });
    auto pair = co_await std::move(opening);
    if (!pair) co_return false;
    // A watch of its own, because the side's remote_channel already holds the bootstrap channel
    // and keeps only the first.
    auto remote = std::make_shared<Watched<std::shared_ptr<DataChannel>>>();
    b->pc->on_data_channel([remote](std::shared_ptr<DataChannel> ch) -> asio::awaitable<void> {
      remote->tx.send(ch);
      co_return;
    });
    DataChannelInit init;
    // With no retransmissions, losing one packet is enough for the sender to abandon the message
    // it belonged to.
    init.max_retransmits = 0;
    auto creating = a->pc->create_data_channel("partial", init);
    auto ours = co_await std::move(creating);
    if (!ours) co_return false;
    co_await opened(*ours);
    auto theirs = co_await until(remote->rx, [](const std::shared_ptr<DataChannel>& ch) { return ch != nullptr; });
    co_await opened(theirs);
    // The offerer opened the channel but reads from it. The answerer writes, being the side that
    // was told the raised limit.
    auto reader = (*ours)->detach();
    auto writer = theirs->detach();
    if (!reader || !writer) {
      ADD_FAILURE() << "detach: " << (reader ? writer.error().message() : reader.error().message());
      co_return false;
    }
    std::vector<uint8_t> buffer(65536);
    int whole = 0;
    for (int round = 0; round < 8; ++round) {
      // Two packets in a thousand are lost while the large message is under way, so it may arrive
      // or be abandoned, and the test accepts both.
      set_lossy_path(0.002, milliseconds(0));
      const std::vector<uint8_t> large(1 << 20, uint8_t(round));
      auto writing = (*writer)->write(large);
      Status wrote = co_await std::move(writing);
      EXPECT_TRUE(wrote) << (wrote ? "" : wrote.error().message());
      // The small ones go over a path without loss: each must arrive.
      asio::steady_timer timer(ex, milliseconds(100));
      // Gives the large message time to leave while the path is still lossy; the plain path is
      // restored only after this.
      co_await timer.async_wait(asio::use_awaitable);
      set_lossy_path(0, milliseconds(0));
      for (int i = 0; i < 3; ++i) {
        // Filled with 100, 101 or 102, so that a message missing or out of order shows in its
        // bytes.
        const std::vector<uint8_t> message(1000, uint8_t(100 + i));
        auto small = (*writer)->write(message);
        EXPECT_TRUE(co_await std::move(small));
      }
      // The index moves only when a small message has been read. A round therefore takes three
      // reads, or four when the large message came through and its read failed first.
      for (int i = 0; i < 3;) {
        auto reading = (*reader)->read(buffer);
        auto n = co_await std::move(reading);
        if (!n) {
          // The large message, arrived whole: its read fails, naming its size.
          EXPECT_EQ(i, 0) << "round " << round;
          EXPECT_NE(n.error().message().find("message of 1048576 bytes"), std::string::npos) << n.error().message();
          ++whole;
          continue;
        }
        EXPECT_EQ(*n, 1000u) << "round " << round << " message " << i;
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 1000, [&](uint8_t v) { return v == 100 + i; }))
            << "round " << round << " message " << i;
        ++i;
      }
    }
    // Reported and not checked, because the number depends on which packets the lossy path
    // happened to drop.
    std::printf("large messages arrived whole: %d of 8\n", whole);
    // Within what the peer takes but over what SCTP can hold to send: the
    // write fails, rather than being reported done and lost.
    const std::vector<uint8_t> huge((2 << 20) + 1, 1);
    // At 2,097,153 bytes the message is below the 4,194,304 that the edited offer allows, so the
    // refusal has to come from the send buffer; the error text checked below tells the two apart.
    auto writing = (*writer)->write(huge);
    Status wrote = co_await std::move(writing);
    EXPECT_FALSE(wrote);
    if (!wrote) {
      EXPECT_NE(wrote.error().message().find("over the send buffer"), std::string::npos);
    }
    auto closing = close_both(a, b);
    co_await std::move(closing);
    co_return true;
  }(*stack, ex), qx_test::scaled_ms(60000));
}

// A connection that carries nothing for longer than consent lasts (30 s)
// stays up: SCTP's heartbeats keep each side hearing the other.
TEST_F(NativeStackTest, AQuietConnectionOutlivesTheConsentLimit) {
  run(ex, [](Stack& stack, asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto making = Side::make_two(stack, ex);
    auto [a, b] = co_await std::move(making);
    if (!a || !b) co_return false;
    auto opening = open_pair(a, b);
    auto pair = co_await std::move(opening);
    if (!pair) co_return false;
    // Six seconds past the 30 s limit. The same 36 s are added unscaled to the body's deadline,
    // since this pause does not get longer on a slow machine.
    asio::steady_timer quiet(ex, std::chrono::seconds(36));
    co_await quiet.async_wait(asio::use_awaitable);
    // The last state is compared and not just searched for, so a connection that was up and then
    // dropped fails here. The list cannot be empty after open_pair().
    for (auto* side : {a.get(), b.get()})
      EXPECT_EQ(side->states.rx.borrow().back(), PeerConnectionState::Connected);
    auto carrying = still_carries(*pair);
    co_await std::move(carrying);
    auto closing = close_both(a, b);
    co_await std::move(closing);
    co_return true;
  }(*stack, ex), qx_test::scaled_ms(20000) + 36000);
}

asio::awaitable<void> write_burst(std::shared_ptr<RawChannel> channel, size_t count, size_t size) {
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> message(size, uint8_t(i));
    // The first bytes carry the message's index and the rest its low byte. `size` must be at least
    // sizeof(size_t), or the copy would run past the message.
    std::memcpy(message.data(), &i, sizeof i);
    auto writing = channel->write(message);
    Status st = co_await std::move(writing);
    if (!st) {
      ADD_FAILURE() << "write " << i << ": " << st.error().message();
      co_return;
    }
  }
}

TEST_F(NativeStackTest, ABurstOfFramesArrivesWholeAndInOrder) {
  run(ex, [](Stack& stack, asio::any_io_executor ex) -> asio::awaitable<bool> {
    constexpr size_t kCount = 200;
    constexpr size_t kSize = 60001;
    auto making = Side::make_two(stack, ex);
    auto [a, b] = co_await std::move(making);
    if (!a || !b) co_return false;
    auto opening = open_pair(a, b);
    auto pair = co_await std::move(opening);
    if (!pair) co_return false;
    // The writer runs beside the reader. 200 messages of 60,001 bytes are 12,000,200 bytes, and
    // writing them all before the first read would depend on buffers holding that much.
    asio::co_spawn(ex, write_burst(pair->a, kCount, kSize), pvk_common::log::Detached{});
    std::vector<uint8_t> buffer(65536);
    for (size_t i = 0; i < kCount; ++i) {
      auto reading = pair->b->read(buffer);
      auto n = co_await std::move(reading);
      if (!n || *n != kSize) {
        ADD_FAILURE() << "message " << i << ": " << (n ? fmt::format("{} bytes", *n) : n.error().message());
        // Leaves the loop and not the body, so that both sides are still closed below.
        break;
      }
      size_t index = 0;
      std::memcpy(&index, buffer.data(), sizeof index);
      EXPECT_EQ(index, i);
      // The last byte has to belong to the same message as the index at its start. Indexes stay
      // below 256, so the low byte is different for each message.
      EXPECT_EQ(buffer[kSize - 1], uint8_t(i));
    }
    auto closing = close_both(a, b);
    co_await std::move(closing);
    co_return true;
  }(*stack, ex));
}

TEST_F(NativeStackTest, EachConnectionAdvertisesTheFingerprintOfTheCertificateItUses) {
  run(ex, [](Stack& stack, asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto making = Side::make_two(stack, ex);
    auto [a, b] = co_await std::move(making);
    // A third connection that never connects; it is there to make a second offer in the same
    // process.
    auto making_c = Side::make(stack, ex, loopback_options());
    auto c = co_await std::move(making_c);
    if (!a || !b || !c) co_return false;
    // A second offer from this process.
    auto made = c->pc->create_data_channel("other", DataChannelInit{});
    EXPECT_TRUE(co_await std::move(made));
    auto offering = c->pc->create_offer();
    auto other_offer = co_await std::move(offering);
    if (!other_offer) co_return false;

    Connected conn;
    auto opening = open_pair(a, b, &conn);
    auto pair = co_await std::move(opening);
    if (!pair) co_return false;
    const std::string offer_fp = fingerprint_of(conn.offer);
    const std::string answer_fp = fingerprint_of(conn.answer);
    EXPECT_EQ(offer_fp.substr(0, 8), "sha-256 ");
    // Two offers of one process carry different fingerprints because a certificate is generated
    // for each connection.
    EXPECT_NE(offer_fp, fingerprint_of(other_offer->sdp));
    EXPECT_NE(offer_fp, answer_fp);
    // What each side received in the DTLS handshake is what the other advertised.
    auto seen_by_b = peer_certificate_pem(*b->pc);
    auto seen_by_a = peer_certificate_pem(*a->pc);
    EXPECT_TRUE(seen_by_b && seen_by_a);
    // What `b` received is the certificate of `a`, so it is held against the offer, and the other
    // way round below. The hash is computed here with OpenSSL from the PEM text, not taken from
    // the stack.
    if (seen_by_b) {
      EXPECT_EQ(sha256_of_certificate(*seen_by_b), offer_fp);
    }
    if (seen_by_a) {
      EXPECT_EQ(sha256_of_certificate(*seen_by_a), answer_fp);
    }
    auto closing = close_both(a, b);
    co_await std::move(closing);
    auto closing_c = c->pc->close();
    EXPECT_TRUE(co_await std::move(closing_c));
    co_return true;
  }(*stack, ex));
}

TEST_F(NativeStackTest, ARemoteCertificateThatDoesNotMatchTheFingerprintFails) {
  run(ex, [](Stack& stack, asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto making = Side::make_two(stack, ex);
    auto [a, b] = co_await std::move(making);
    if (!a || !b) co_return false;
    // Only `b` gets the changed offer, so it is `b` that must refuse the certificate; the answer
    // reaches `a` as it was written.
    auto connecting = connect(a, b, [](std::string sdp) {
      const std::string attr = "a=fingerprint:sha-256 ";
      size_t at = sdp.find(attr);
      EXPECT_NE(at, std::string::npos);
      if (at == std::string::npos) return sdp;
      // Moves to the first digit after the hash name. An 'A' there becomes 'B' and anything else
      // becomes 'A', so the value differs for certain and is still well-formed hex.
      at += attr.size();
      // Flip the first hex digit.
      sdp[at] = sdp[at] == 'A' ? 'B' : 'A';
      return sdp;
    });
    auto conn = co_await std::move(connecting);
    if (!conn.channel) co_return false;
    EXPECT_TRUE(co_await b->reaches(PeerConnectionState::Failed));
    // The whole history is searched: the connection must not have been reported as connected even
    // for a moment before it failed.
    auto states = b->states.rx.borrow();
    EXPECT_EQ(std::find(states.begin(), states.end(), PeerConnectionState::Connected), states.end());
    EXPECT_FALSE(b->remote_open.rx.borrow());
    auto closing = close_both(a, b);
    co_await std::move(closing);
    co_return true;
  }(*stack, ex));
}

// The offer's fingerprint lines edited on their way: the answerer checks the
// offerer's certificate against the lines of the strongest hash function.
TEST_F(NativeStackTest, TheStrongestFingerprintsOfTheOfferDecide) {
  // The extra lines are put into the text as they stand, so they carry their own line ends; an
  // empty string adds nothing.
  struct Case {
    const char* name;
    const char* before;  // lines put before the offer's own "a=fingerprint:sha-256 ..."
    const char* after;   // and after it
    bool connects;
  };
  const std::vector<Case> cases = {
      {"a wrong sha-1 before", "a=fingerprint:sha-1 00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13\r\n", "",
       true},
      {"an unknown hash function before", "a=fingerprint:sha-3-256 00:11:22\r\n", "", true},
      {"a wrong sha-512 after", "",
       "a=fingerprint:sha-512 00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:"
       "1E:1F:20:21:22:23:24:25:26:27:28:29:2A:2B:2C:2D:2E:2F:30:31:32:33:34:35:36:37:38:39:3A:3B:3C:3D:3E:3F\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(ex, [](Stack& stack, asio::any_io_executor ex, Case c) -> asio::awaitable<bool> {
      auto making = Side::make_two(stack, ex);
      auto [a, b] = co_await std::move(making);
      if (!a || !b) co_return false;
      auto connecting = connect(a, b, [c](std::string sdp) {
        const size_t at = sdp.find("a=fingerprint:sha-256 ");
        EXPECT_NE(at, std::string::npos);
        if (at == std::string::npos) return sdp;
        // The later position is filled first. Putting the `before` lines in ahead of it would move
        // the place where `after` belongs.
        sdp.insert(sdp.find('\n', at) + 1, c.after);
        sdp.insert(at, c.before);
        return sdp;
      });
      auto conn = co_await std::move(connecting);
      if (!conn.channel) co_return false;
      // Waits for either outcome, so that a wrong result shows as a failed comparison at once and
      // not as a body that ran out of time.
      auto states = co_await until(b->states.rx, [](const std::vector<PeerConnectionState>& v) {
        return std::find(v.begin(), v.end(), PeerConnectionState::Connected) != v.end() ||
               std::find(v.begin(), v.end(), PeerConnectionState::Failed) != v.end();
      });
      const bool connected = std::find(states.begin(), states.end(), PeerConnectionState::Connected) != states.end();
      EXPECT_EQ(connected, c.connects);
      auto closing = close_both(a, b);
      co_await std::move(closing);
      co_return true;
    }(*stack, ex, c));
  }
}

TEST_F(NativeStackTest, ALocalCloseEndsTheRemoteChannelAndConnection) {
  run(ex, [](Stack& stack, asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto making = Side::make_two(stack, ex);
    auto [a, b] = co_await std::move(making);
    if (!a || !b) co_return false;
    auto opening = open_pair(a, b);
    auto pair = co_await std::move(opening);
    if (!pair) co_return false;
    // Only `a` is closed. The end of the channel and of the connection on the other side must
    // follow without a call from `b`.
    auto closing = a->pc->close();
    EXPECT_TRUE(co_await std::move(closing));
    EXPECT_TRUE(co_await a->reaches(PeerConnectionState::Closed));
    std::vector<uint8_t> buffer(65536);
    auto reading = pair->b->read(buffer);
    auto n = co_await std::move(reading);
    // The end of a channel reads as zero bytes and not as an error, on the remote side as well as
    // on the closed side below.
    EXPECT_TRUE(n && *n == 0);
    // The peer's orderly end is reported as Closed, not Failed. This also lets the body finish
    // without closing `b` itself, and TearDown() confirms that both were released.
    EXPECT_TRUE(co_await b->reaches(PeerConnectionState::Closed));
    // The closed side's own channel ends too.
    reading = pair->a->read(buffer);
    n = co_await std::move(reading);
    EXPECT_TRUE(n && *n == 0);
    auto writing = pair->a->write(std::vector<uint8_t>{1});
    EXPECT_FALSE(co_await std::move(writing));
    co_return true;
  }(*stack, ex));
}

TEST_F(NativeStackTest, CandidatesArePlainUdpHostAddressesThatPassTheFilter) {
  struct Case {
    const char* name;
    std::function<bool(const asio::ip::address&)> filter;
    bool loopback_only;  // every candidate is 127.0.0.1, and there is one
  };
  const asio::ip::address loopback = asio::ip::make_address("127.0.0.1");
  const std::vector<Case> cases = {
      {"loopback only", is_loopback_v4, true},
      {"all but loopback", [loopback](const asio::ip::address& a) { return a != loopback; }, false},
      {"none", [](const asio::ip::address&) { return false; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingOptions options = loopback_options();
    options.candidate_ip_filter = c.filter;
    run(ex, [](Stack& stack, asio::any_io_executor ex, SettingOptions options, Case c) -> asio::awaitable<bool> {
      // One side is enough here: setting its own offer starts the gathering, and no answer is
      // needed to see the candidates.
      auto making_a = Side::make(stack, ex, options);
      auto a = co_await std::move(making_a);
      if (!a) co_return false;
      auto made = a->pc->create_data_channel("bootstrap", DataChannelInit{});
      EXPECT_TRUE(co_await std::move(made));
      auto offering = a->pc->create_offer();
      auto offer = co_await std::move(offering);
      if (!offer) co_return false;
      auto setting = a->pc->set_local_description(*offer);
      EXPECT_TRUE(co_await std::move(setting));
      // Also returns when the filter passes nothing, because the stack then reports the end of the
      // candidates straight away.
      auto candidates = co_await a->gathered();
      // Candidates are demanded only for loopback, which a test machine is expected to have. The
      // case without loopback accepts an empty list, as there may be no other address.
      if (c.loopback_only) {
        EXPECT_FALSE(candidates.empty());
      }
      if (std::string(c.name) == "none") {
        EXPECT_TRUE(candidates.empty());
      }
      for (const IceCandidate& cand : candidates) {
        SCOPED_TRACE(cand.attribute);
        // foundation component transport priority address port typ type
        std::vector<std::string> f;
        size_t pos = 0;
        // The comparison includes the size so that the last field, which no space follows, is
        // taken too: "a b" gives "a" at 0 and "b" at 2, and then pos is 4 and the loop ends.
        while (pos <= cand.attribute.size()) {
          size_t sp = cand.attribute.find(' ', pos);
          if (sp == std::string::npos) sp = cand.attribute.size();
          f.push_back(cand.attribute.substr(pos, sp - pos));
          pos = sp + 1;
        }
        // The checks below reach up to f[7], so a shorter candidate is reported and passed over.
        if (f.size() < 8) {
          ADD_FAILURE() << "short candidate";
          continue;
        }
        EXPECT_EQ(f[2], "UDP");
        EXPECT_EQ(f[7], "host");
        boost::system::error_code ec;
        // Reports a name as an error code and does not resolve it or throw, so a host name in
        // place of an address fails the next check.
        auto address = asio::ip::make_address(f[4], ec);
        EXPECT_FALSE(ec) << "not a plain address: " << f[4];
        EXPECT_EQ(cand.attribute.find(".local"), std::string::npos);
        if (!ec) {
          EXPECT_TRUE(c.filter(address));
        }
        if (c.loopback_only) {
          EXPECT_EQ(f[4], "127.0.0.1");
        }
      }
      auto closing = a->pc->close();
      EXPECT_TRUE(co_await std::move(closing));
      co_return true;
    }(*stack, ex, options, c));
  }
}

TEST_F(NativeStackTest, DetachNeedsTheSettingAndAnOpenChannel) {
  run(ex, [](Stack& stack, asio::any_io_executor ex) -> asio::awaitable<bool> {
    SettingOptions not_detached = loopback_options();
    // Turned off for `a` alone: the setting belongs to a connection, and `b` can still detach its
    // end of the same channel.
    not_detached.detach_data_channels = false;
    auto making_a = Side::make(stack, ex, not_detached);
    auto a = co_await std::move(making_a);
    auto making_b = Side::make(stack, ex, loopback_options());
    auto b = co_await std::move(making_b);
    if (!a || !b) co_return false;
    auto connecting = connect(a, b);
    auto conn = co_await std::move(connecting);
    if (!conn.channel) co_return false;
    co_await opened(conn.channel);
    EXPECT_FALSE(conn.channel->detach());  // open, but detaching is off
    auto ch_b = co_await until(b->remote_channel.rx, [](const std::shared_ptr<DataChannel>& ch) { return ch != nullptr; });
    co_await until(b->remote_open.rx, [](bool v) { return v; });
    EXPECT_TRUE(ch_b->detach());

    // A channel of a connection that never connects.
    auto making_c = Side::make(stack, ex, loopback_options());
    auto c = co_await std::move(making_c);
    if (!c) co_return false;
    auto made = c->pc->create_data_channel("never", DataChannelInit{});
    auto never = co_await std::move(made);
    if (!never) co_return false;
    EXPECT_FALSE((*never)->detach());
    auto closing = close_both(a, b);
    co_await std::move(closing);
    // This connection has no descriptions at all, and closing it must work and release it all the
    // same.
    auto closing_c = c->pc->close();
    EXPECT_TRUE(co_await std::move(closing_c));
    co_return true;
  }(*stack, ex));
}

// Counts the STUN binding requests arriving at a UDP socket that never answers.
// The socket lives on a strand of its own: the runtime has two threads, and
// the listening and the closing must not meet on them.
struct SilentPeer {
  // Port 0 lets the system pick a free one. The socket is bound once this is done, so a test can
  // read the port before listening begins.
  explicit SilentPeer(asio::any_io_executor ex)
      : socket(asio::make_strand(ex), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  // The coroutine keeps the object alive for as long as it listens, which is until stop() is
  // called.
  static void start(const std::shared_ptr<SilentPeer>& self) {
    asio::co_spawn(self->socket.get_executor(), listen(self), pvk_common::log::Detached{});
  }
  static void stop(const std::shared_ptr<SilentPeer>& self) {
    // Closing makes the pending receive fail, and with that listen() returns and lets go of the
    // object. The posted job holds its own reference until then.
    asio::post(self->socket.get_executor(), [self] { self->socket.close(); });
  }
  asio::ip::udp::socket socket;
  Watched<std::vector<size_t>> requests;  // sizes

  static asio::awaitable<void> listen(std::shared_ptr<SilentPeer> self) {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      asio::ip::udp::endpoint from;
      // Errors come back as a value and not as an exception, so the closing of the socket ends the
      // loop quietly. A datagram shorter than the 20 bytes of a STUN header is not counted.
      auto [ec, n] = co_await self->socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // A STUN message of class request and method Binding: type 0x0001.
      if (n >= 20 && buf[0] == 0x00 && buf[1] == 0x01) self->requests.append(n);
    }
  }
};

TEST_F(NativeStackTest, BindingRequestsPerPairStopAtTheLimit) {
  // The only remote candidate never answers: the pair fails after exactly the
  // limit of requests, and with it the connection. (libnice backs off
  // exponentially between requests, so a small limit keeps this short.)
  run(ex, [](Stack& stack, asio::any_io_executor ex) -> asio::awaitable<bool> {
    constexpr uint16_t kLimit = 2;
    SettingOptions options = loopback_options();
    options.max_binding_requests = kLimit;
    auto making_a = Side::make(stack, ex, options);
    auto a = co_await std::move(making_a);
    auto making_b = Side::make(stack, ex, loopback_options());
    auto b = co_await std::move(making_b);
    if (!a || !b) co_return false;
    auto silent = std::make_shared<SilentPeer>(ex);
    SilentPeer::start(silent);
    auto made = a->pc->create_data_channel("bootstrap", DataChannelInit{});
    EXPECT_TRUE(co_await std::move(made));
    auto offering = a->pc->create_offer();
    auto offer = co_await std::move(offering);
    if (!offer) co_return false;
    auto set_local = a->pc->set_local_description(*offer);
    EXPECT_TRUE(co_await std::move(set_local));
    // The exchange is written out and connect() is not used, because connect() would forward the
    // answerer's real candidates and the pair could then succeed.
    auto set_offer = b->pc->set_remote_description(*offer);
    EXPECT_TRUE(co_await std::move(set_offer));
    auto answering = b->pc->create_answer();
    auto answer = co_await std::move(answering);
    if (!answer) co_return false;
    auto set_answer = a->pc->set_remote_description(*answer);
    EXPECT_TRUE(co_await std::move(set_answer));
    const auto port = silent->socket.local_endpoint().port();
    // Exactly the eight fields that add_ice_candidate() asks for, pointing at the silent socket.
    auto adding = a->pc->add_ice_candidate(fmt::format("candidate:1 1 UDP 2122252735 127.0.0.1 {} typ host", port), 0);
    EXPECT_TRUE(co_await std::move(adding));
    EXPECT_TRUE(co_await a->reaches(PeerConnectionState::Failed));
    // Compared for equality, so a limit that cuts in too early fails just as one that is overrun.
    EXPECT_EQ(silent->requests.rx.borrow().size(), kLimit);
    SilentPeer::stop(silent);
    auto closing = close_both(a, b);
    co_await std::move(closing);
    co_return true;
  }(*stack, ex));
}

// The connection is made from the transport's runtime, whose threads are marked
// as never blocking (a key generation or a name resolution there stops the
// program): what may block is done away from them, a named server's resolution
// too.
TEST_F(NativeStackTest, GatheringAsksTheStunServer) {
  run(ex, [](Stack& stack, asio::any_io_executor ex) -> asio::awaitable<bool> {
    // Makes sure that the body really runs on a marked thread; without the mark, the test would
    // say nothing about blocking work being kept away from it.
    EXPECT_STREQ(non_blocking_mark(), "webrtc-io");
    // A server that does not answer will do, since the test waits only for the request to arrive.
    auto stun = std::make_shared<SilentPeer>(ex);
    SilentPeer::start(stun);
    Configuration config;
    // The first URL gives an address, the second a host name that has to be resolved while the
    // connection is being made.
    config.ice_servers = {IceServer{{fmt::format("stun:127.0.0.1:{}", stun->socket.local_endpoint().port()),
                                     "turn:localhost:3478?transport=udp"},
                                    "user",
                                    "secret"}};
    auto making_a = Side::make(stack, ex, loopback_options(), config);
    auto a = co_await std::move(making_a);
    if (!a) co_return false;
    auto made = a->pc->create_data_channel("bootstrap", DataChannelInit{});
    EXPECT_TRUE(co_await std::move(made));
    auto offering = a->pc->create_offer();
    auto offer = co_await std::move(offering);
    if (!offer) co_return false;
    auto setting = a->pc->set_local_description(*offer);
    EXPECT_TRUE(co_await std::move(setting));
    // Nothing is checked afterwards: if no request arrives, the deadline in run() fails the test.
    co_await until(stun->requests.rx, [](const std::vector<size_t>& v) { return !v.empty(); });
    SilentPeer::stop(stun);
    // The connection is closed although the server has not answered, so an unfinished gathering
    // must not hold up its release.
    auto closing = a->pc->close();
    EXPECT_TRUE(co_await std::move(closing));
    co_return true;
  }(*stack, ex));
}

// coturn on loopback with one long-term user.
struct Coturn {
  static constexpr const char* kUser = "alice";
  // The punctuation in it has a meaning in URLs, so credentials that were pasted into one without
  // escaping would not log in.
  static constexpr const char* kPassword = "p@ss/w:rd";
  Coturn()
      : daemon([this](uint16_t port) {
          // Reading /dev/null as its configuration keeps the machine's own settings out. Loopback
          // peers must be allowed expressly, because here both relayed ends are on loopback.
          return std::vector<std::string>{"/usr/bin/turnserver", "-c", "/dev/null", "--listening-ip=127.0.0.1",
                                          "--relay-ip=127.0.0.1", fmt::format("--listening-port={}", port),
                                          "--allow-loopback-peers", "--lt-cred-mech",
                                          fmt::format("--user={}:{}", kUser, kPassword), "--realm=test", "--no-cli",
                                          "--no-tls", "--no-dtls", "--no-stdout-log",
                                          fmt::format("--log-file={}", (dir / "turn.log").string()),
                                          fmt::format("--pidfile={}", (dir / "turn.pid").string())};
        }) {}
  // Declared before the daemon, whose arguments name files in it: members are built in this order
  // and destroyed in the reverse, so the directory is there for as long as the daemon.
  qx_test::TempDir dir;
  qx_test::LoopbackDaemon daemon;
};

TEST_F(NativeStackTest, RelayOnlyConnectsThroughTheTurnServer) {
  Coturn turn;
  ASSERT_TRUE(turn.daemon.ready());
  // A daemon that has started may not be serving yet, so a STUN answer over UDP is asked for
  // before the connections depend on it.
  ASSERT_TRUE(qx_test::stun_answers_udp("127.0.0.1", turn.daemon.port()));
  run(ex, [](Stack& stack, asio::any_io_executor ex, uint16_t port) -> asio::awaitable<bool> {
    Configuration config;
    config.ice_servers = {IceServer{{fmt::format("turn:127.0.0.1:{}?transport=udp", port)}, Coturn::kUser,
                                    Coturn::kPassword}};
    // Set for both sides, so that neither can offer a host address and the pair has to go through
    // the server.
    config.ice_transport_policy = IceTransportPolicy::Relay;
    auto making = Side::make_two(stack, ex, config);
    auto [a, b] = co_await std::move(making);
    if (!a || !b) co_return false;
    auto opening = open_pair(a, b);
    auto pair = co_await std::move(opening);
    if (!pair) co_return false;
    std::vector<uint8_t> message{1, 2, 3, 4};
    auto writing = pair->a->write(message);
    EXPECT_TRUE(co_await std::move(writing));
    std::vector<uint8_t> buffer(65536);
    auto reading = pair->b->read(buffer);
    auto n = co_await std::move(reading);
    EXPECT_TRUE(n && *n == message.size());
    // A message that got through does not prove that it was relayed, as loopback would also work
    // directly. The candidates are therefore checked too, leaving out the empty entry that marks
    // their end.
    for (auto* side : {a.get(), b.get()}) {
      auto all = side->candidates.rx.borrow();
      EXPECT_FALSE(all.empty());
      for (auto& c : all) {
        if (c) {
          EXPECT_NE(c->attribute.find(" typ relay"), std::string::npos) << c->attribute;
        }
      }
    }
    auto closing = close_both(a, b);
    co_await std::move(closing);
    co_return true;
  }(*stack, ex, turn.daemon.port()));
}

}  // namespace
}  // namespace pvk_common::webrtc::native
