// The in-memory stack: two peers of one stack connect through their
// descriptions, carry whole messages both ways and close; refusals a real stack
// makes, and the failure hooks tests rely on.
#include "libs/pvk_common/webrtc/fake/fake_stack.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/support.h"

namespace pvk_common::webrtc::fake {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// What the handlers of one connection saw.
struct Seen {
  // Guards the fields below: handlers write them on the io_context's threads while the test body
  // reads them, so both sides take this lock.
  std::mutex mu;
  std::vector<std::string> states;
  std::vector<std::string> candidates;  // "<end>" for gathering complete
  std::shared_ptr<DataChannel> channel;
  // For the offerer this counts opens of its own bootstrap channel, hooked up in connect(); for
  // the answerer it counts opens of the announced channel, hooked up in record_channel().
  int opens = 0;

  // Returns a copy made under the lock, so a caller can compare or index it after the lock is gone
  // while handlers keep appending.
  std::vector<std::string> states_now() {
    std::lock_guard lock(mu);
    return states;
  }
};

// The recorders take their arguments by value because an asio awaitable does not start until it is
// awaited: by then the lambda call that made it has returned, and the coroutine frame must own
// what it uses.
asio::awaitable<void> record_state(std::shared_ptr<Seen> seen, PeerConnectionState s) {
  std::lock_guard lock(seen->mu);
  seen->states.push_back(state_name(s));
  co_return;
}
// An empty optional means that gathering is complete and is stored as "<end>", so its place in the
// sequence can be checked like that of a candidate.
asio::awaitable<void> record_candidate(std::shared_ptr<Seen> seen, std::optional<IceCandidate> c) {
  std::lock_guard lock(seen->mu);
  seen->candidates.push_back(c ? c->attribute : "<end>");
  co_return;
}
asio::awaitable<void> record_open(std::shared_ptr<Seen> seen) {
  std::lock_guard lock(seen->mu);
  ++seen->opens;
  co_return;
}
asio::awaitable<void> record_channel(std::shared_ptr<Seen> seen, std::shared_ptr<DataChannel> channel) {
  // The open handler must be set before this coroutine ends. Announcements and opens of one
  // connection share one queue, so the open of this channel cannot run until this handler is done.
  channel->on_open([seen] { return record_open(seen); });
  std::lock_guard lock(seen->mu);
  seen->channel = std::move(channel);
  co_return;
}

// The lambdas share ownership of `seen`, so an event that arrives after the test body has dropped
// its own pointer still writes into a live object. Call this before any description is set, or
// early events are missed.
void watch(PeerConnection& pc, const std::shared_ptr<Seen>& seen) {
  pc.on_peer_connection_state_change([seen](PeerConnectionState s) { return record_state(seen, s); });
  pc.on_ice_candidate([seen](std::optional<IceCandidate> c) { return record_candidate(seen, std::move(c)); });
  pc.on_data_channel([seen](std::shared_ptr<DataChannel> ch) { return record_channel(seen, std::move(ch)); });
}

// Polls `done` until it holds (false after a generous bound, so a fault fails
// the test instead of hanging it).
asio::awaitable<bool> eventually(std::function<bool()> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // 5000 waits of 1 ms give at least five seconds. `done` runs on the coroutine's thread with no
  // lock held, so it must lock whatever it shares with handlers.
  for (int i = 0; i < 5000; ++i) {
    if (done()) co_return true;
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // One last check, because the condition may have come true during the final wait.
  co_return done();
}

// Releases the channel's writes once one is waiting; true when one was.
asio::awaitable<bool> release_when_held(std::shared_ptr<FakeDataChannel> channel) {
  // Waits for exactly one held write, so an earlier write must have been released or cancelled
  // first. Releasing without this wait could come before the write is held, and the test would
  // then prove nothing about waiting.
  auto waiting_wait = eventually([channel] { return channel->held_writes() == 1; });
  bool waiting = co_await std::move(waiting_wait);
  channel->release_writes();
  co_return waiting;
}

// Views the characters without copying them, so the text must outlive the write that uses it; the
// string literals passed here do. The terminating zero is not part of the view: "hello" gives 5
// bytes.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A read as text: the message, "<0>" for 0, or "error: " and the text.
asio::awaitable<std::string> read_text(RawChannel& raw, size_t buffer_size = 65536) {
  std::vector<uint8_t> buffer(buffer_size);
  auto n = co_await raw.read(buffer);
  // The error must be ruled out before `*n` is read. The "error: " prefix lets a test search for
  // the reason with the same string result that a good read gives.
  if (!n) co_return "error: " + n.error().message();
  if (*n == 0) co_return "<0>";
  co_return std::string(buffer.begin(), buffer.begin() + static_cast<long>(*n));
}

// The WebRTC runtime's shape: one io_context run by two threads.
class FakeStackTest : public ::testing::Test {
 protected:
  // The work guard keeps io_.run() from returning while there is nothing to do; without it both
  // threads could exit before run() spawns a test body.
  FakeStackTest() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~FakeStackTest() override {
    // stop() makes the threads leave run() even if tasks are still pending, as after a timed-out
    // body. The joins must follow, since destroying a joinable std::thread terminates the process
    // and the threads still use io_.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  void run(std::function<asio::awaitable<void>()> body) {
    // The test bodies are lambdas whose coroutines reach their captures through the closure
    // object. That closure lives in the parameter `body`, which stays in scope until the future
    // has been waited for.
    auto done = asio::co_spawn(io_, body(), asio::use_future);
    ASSERT_EQ(done.wait_for(qx_test::scaled(30s)), std::future_status::ready) << "test body did not finish";
    // Rethrows on the test's own thread an exception that escaped the body; without this call it
    // would go unnoticed in the future.
    done.get();
  }

  SettingOptions detaching() {
    SettingOptions o;
    // detach() is refused on channels of a connection made without this option, so tests that read
    // or write raw messages pass these options.
    o.detach_data_channels = true;
    return o;
  }

  // Declared first so that it is destroyed last: the guard and the threads below refer to it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Offer/answer between two peers of `stack`; the offerer has a "bootstrap"
// channel. Returns {offerer, answerer}.
asio::awaitable<std::pair<std::shared_ptr<PeerConnection>, std::shared_ptr<PeerConnection>>> connect(
    FakeStack& stack, SettingOptions options, std::shared_ptr<Seen> seen_offerer, std::shared_ptr<Seen> seen_answerer,
    std::shared_ptr<DataChannel>& bootstrap) {
  // Both connections get the caller's executor, so their handlers run on the same two-thread
  // io_context as the test body and may overlap with it.
  auto executor = co_await asio::this_coro::executor;
  auto making_offerer = stack.new_peer_connection(executor, options, {});
  auto offerer = co_await std::move(making_offerer);
  auto making_answerer = stack.new_peer_connection(executor, options, {});
  auto answerer = co_await std::move(making_answerer);
  if (!offerer || !answerer) {
    // ADD_FAILURE with co_return stands in for ASSERT_*, whose plain `return` does not compile in
    // a coroutine. Callers must check the pair for null before using it.
    ADD_FAILURE() << "peer connections not created";
    co_return std::pair{nullptr, nullptr};
  }
  // The handlers go in before any description is set, so the first candidate and the first
  // "connecting" are recorded too.
  watch(**offerer, seen_offerer);
  watch(**answerer, seen_answerer);
  auto channel_task = (*offerer)->create_data_channel("bootstrap", {});
  auto channel = co_await std::move(channel_task);
  if (!channel) {
    ADD_FAILURE() << channel.error().message();
    co_return std::pair{nullptr, nullptr};
  }
  bootstrap = *channel;
  // Set while the offerer has no description yet, so the channel cannot have opened before the
  // handler is in place.
  bootstrap->on_open([seen_offerer] { return record_open(seen_offerer); });
  auto offer = co_await (*offerer)->create_offer();
  auto set1_task = (*offerer)->set_local_description(*offer);
  auto set1 = co_await std::move(set1_task);
  // The answerer needs the remote offer before create_answer(), which fails without one.
  auto set2_task = (*answerer)->set_remote_description(*offer);
  auto set2 = co_await std::move(set2_task);
  auto answer = co_await (*answerer)->create_answer();
  auto set3_task = (*answerer)->set_local_description(*answer);
  auto set3 = co_await std::move(set3_task);
  // This step completes the pairing: until now the offerer has no remote description, and two
  // connections pair only when both have a local and a remote one. The state changes and channel
  // opens follow as handler tasks, so they may still be under way when this function returns.
  auto set4_task = (*offerer)->set_remote_description(*answer);
  auto set4 = co_await std::move(set4_task);
  EXPECT_TRUE(set1 && set2 && answer && set3 && set4);
  co_return std::pair{*offerer, *answerer};
}

TEST_F(FakeStackTest, TwoPeersConnectCarryMessagesBothWaysAndClose) {
  run([&]() -> asio::awaitable<void> {
    auto stack = std::make_shared<FakeStack>();
    auto settings = stack->settings();
    // Of these three addresses the filter below drops fe80::1, which leaves two candidates plus
    // the end mark: three records.
    settings.local_addresses = {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("fe80::1"),
                                asio::ip::make_address("::1")};
    stack->set_settings(settings);
    auto options = detaching();
    // is_v6() has to be tested first, because to_v6() throws for an IPv4 address.
    options.candidate_ip_filter = [](const asio::ip::address& a) { return !(a.is_v6() && a.to_v6().is_link_local()); };
    auto so = std::make_shared<Seen>();
    auto sa = std::make_shared<Seen>();
    std::shared_ptr<DataChannel> bootstrap;
    auto pcs = co_await connect(*stack, options, so, sa, bootstrap);
    if (!pcs.first) co_return;
    auto offerer = std::dynamic_pointer_cast<FakePeerConnection>(pcs.first);
    auto answerer = std::dynamic_pointer_cast<FakePeerConnection>(pcs.second);

    // Descriptions: one data-channel section, a fingerprint of each connection's own.
    auto offer = offerer->local_description();
    EXPECT_NE(offer->sdp.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
    EXPECT_NE(offer->sdp.find("a=fingerprint:" + offerer->fingerprint() + "\r\n"), std::string::npos);
    EXPECT_NE(offer->sdp.find("a=setup:actpass"), std::string::npos);
    EXPECT_EQ(offerer->fingerprint().rfind("sha-256 ", 0), 0u);
    // 8 characters for "sha-256 ", then 32 bytes as two hex digits with a colon between
    // neighbours: 32 * 3 - 1 = 95, so 103 in all.
    EXPECT_EQ(offerer->fingerprint().size(), 8u + 32 * 3 - 1);
    EXPECT_NE(offerer->fingerprint(), answerer->fingerprint());
    EXPECT_EQ(offerer->remote_peer(), answerer);

    auto connected_wait = eventually([&] {
      // Holding both locks at once cannot deadlock with the recorders, as they take just one of
      // them. The condition needs the announced channel as well as both open counts, since the
      // test uses that channel next.
      std::lock_guard l1(so->mu), l2(sa->mu);
      return so->opens == 1 && sa->opens == 1 && sa->channel;
    });

    bool connected = co_await std::move(connected_wait);
    if (!connected) {
      ADD_FAILURE() << "channels did not open";
      co_return;
    }
    // No further polling is needed: connection states and channel opens of one connection share a
    // queue, so once the open has been recorded, both states have been too.
    EXPECT_EQ(so->states_now(), (std::vector<std::string>{"connecting", "connected"}));
    EXPECT_EQ(sa->states_now(), (std::vector<std::string>{"connecting", "connected"}));
    {
      std::lock_guard lock(so->mu);
      // fe80::1 is filtered out.
      EXPECT_EQ(so->candidates.size(), 3u);
      // EXPECT_EQ does not stop the test, so this check keeps the indexing below within range when
      // the count is wrong.
      if (so->candidates.size() == 3) {
        EXPECT_NE(so->candidates[0].find(" 127.0.0.1 "), std::string::npos);
        EXPECT_NE(so->candidates[1].find(" ::1 "), std::string::npos);
        EXPECT_EQ(so->candidates[0].rfind("1 1 UDP ", 0), 0u);
        EXPECT_NE(so->candidates[0].find(" typ host"), std::string::npos);
        EXPECT_EQ(so->candidates[2], "<end>");
      }
    }
    std::shared_ptr<DataChannel> remote;
    {
      std::lock_guard lock(sa->mu);
      remote = sa->channel;
    }
    EXPECT_EQ(remote->label(), "bootstrap");
    EXPECT_TRUE(remote->ordered());
    EXPECT_FALSE(remote->max_retransmits());
    EXPECT_EQ(answerer->data_channels().at(0), remote);

    // Both ends have to be open by now, since detach() refuses an unopened channel; the wait above
    // ensures it.
    auto raw_o = bootstrap->detach();
    auto raw_a = remote->detach();
    if (!raw_o || !raw_a) {
      ADD_FAILURE() << "detach failed";
      co_return;
    }
    // Both writes finish before anyone reads, so each message sits in the other end's queue until
    // the reads below fetch it.
    auto w1 = co_await (*raw_o)->write(bytes("hello"));
    auto w2 = co_await (*raw_a)->write(bytes("back"));
    EXPECT_TRUE(w1 && w2);
    auto r1 = co_await read_text(**raw_a);
    auto r2 = co_await read_text(**raw_o);
    EXPECT_EQ(r1, "hello");
    EXPECT_EQ(r2, "back");

    // The message limit on write; a message longer than the read buffer is an
    // error and is consumed.
    std::vector<uint8_t> big(65537, 7);
    // 65537 bytes is one more than the default max_message_size of 65536, which this test left
    // unchanged; the resize below then writes exactly the limit, which is accepted.
    auto too_big = co_await (*raw_o)->write(big);
    EXPECT_FALSE(too_big);
    big.resize(65536);
    auto w3 = co_await (*raw_o)->write(big);
    auto w4 = co_await (*raw_o)->write(bytes("next"));
    EXPECT_TRUE(w3 && w4);
    // The 65536-byte message meets a 100-byte buffer. Had it stayed in the queue after the error,
    // the following read would not give "next".
    auto short_read = co_await read_text(**raw_a, 100);
    EXPECT_NE(short_read.find("too long"), std::string::npos) << short_read;
    auto r3 = co_await read_text(**raw_a);
    EXPECT_EQ(r3, "next");
    auto fake_bootstrap = std::dynamic_pointer_cast<FakeDataChannel>(bootstrap);
    // Three messages count: "hello", the 65536-byte one and "next". The refused 65537-byte write
    // leaves no entry.
    EXPECT_EQ(fake_bootstrap->written().size(), 3u);

    // A read waiting on the answerer's side gets 0 once the offerer closes.
    auto waiting_read = read_text(**raw_a);
    auto close = offerer->close();
    // `&&` runs both awaitables concurrently, and with two threads either may get ahead. The
    // result is the same: the answerer's queue is empty, so the read ends with 0 whether it was
    // already waiting or starts after the close.
    auto read_and_close = co_await (std::move(waiting_read) && std::move(close));
    EXPECT_EQ(std::get<0>(read_and_close), "<0>");
    EXPECT_TRUE(std::get<1>(read_and_close));
    // Closing a closed connection succeeds and changes nothing, as the state count of three below
    // confirms for "connecting", "connected" and "closed".
    auto closed_again = co_await offerer->close();
    EXPECT_TRUE(closed_again);
    auto late_write = co_await (*raw_a)->write(bytes("late"));
    EXPECT_FALSE(late_write);
    auto ended_wait = eventually([&] { return so->states_now().size() == 3 && sa->states_now().size() == 3; });
    bool ended = co_await std::move(ended_wait);
    EXPECT_TRUE(ended);
    EXPECT_EQ(so->states_now().back(), "closed");
    EXPECT_EQ(sa->states_now().back(), "closed");
    EXPECT_EQ(stack->peer_connections_created(), 2u);
  });
}

TEST_F(FakeStackTest, RefusesWhatARealStackRefuses) {
  run([&]() -> asio::awaitable<void> {
    FakeStack stack;
    auto executor = co_await asio::this_coro::executor;
    auto a = *stack.new_peer_connection_now(executor, {}, {});
    auto b = *stack.new_peer_connection_now(executor, {}, {});
    auto offer = *co_await a->create_offer();

    auto no_remote_offer = co_await b->create_answer();
    EXPECT_FALSE(no_remote_offer);
    // The description text is a valid one; it is refused because it comes as an answer and `b` has
    // made no offer.
    auto answer_without_offer_task = b->set_remote_description({SdpType::Answer, offer.sdp});
    auto answer_without_offer = co_await std::move(answer_without_offer_task);
    EXPECT_FALSE(answer_without_offer);
    auto no_fingerprint_task = b->set_remote_description({SdpType::Offer, "v=0\r\ns=-\r\n"});
    auto no_fingerprint = co_await std::move(no_fingerprint_task);
    EXPECT_FALSE(no_fingerprint);

    // Detaching needs the option, and an open channel.
    auto channel_task = a->create_data_channel("bootstrap", {});
    auto channel = *co_await std::move(channel_task);
    auto not_enabled = channel->detach();
    EXPECT_FALSE(not_enabled);
    if (!not_enabled) {
      // This channel is not open either, so the text is checked to show that the missing option is
      // what was reported.
      EXPECT_NE(not_enabled.error().message().find("not enabled"), std::string::npos);
    }
    // Here the option is set, so the refusal has to come from the channel, which cannot open
    // because `c` was never connected.
    auto c = *stack.new_peer_connection_now(executor, detaching(), {});
    auto unopened_task = c->create_data_channel("bootstrap", {});
    auto unopened = *co_await std::move(unopened_task);
    EXPECT_FALSE(unopened->detach());

    // A remote offer naming no connection of the stack: connecting, never connected.
    auto d = *stack.new_peer_connection_now(executor, {}, {});
    auto foreign = offer;
    // "a=fingerprint:sha-256 " is 22 characters long, so `at` points to the first two hex digits.
    // They become "00", or "11" if they were "00" already, so the fingerprint differs from that of
    // `a` while keeping its form.
    auto at = foreign.sdp.find("a=fingerprint:sha-256 ") + 22;
    foreign.sdp.replace(at, 2, foreign.sdp.substr(at, 2) == "00" ? "11" : "00");
    auto s1_task = d->set_remote_description(foreign);
    auto s1 = co_await std::move(s1_task);
    auto ans = co_await d->create_answer();
    auto s2_task = d->set_local_description(*ans);
    auto s2 = co_await std::move(s2_task);
    EXPECT_TRUE(s1 && s2);
    auto fd = std::dynamic_pointer_cast<FakePeerConnection>(d);
    // Read without polling: the state has already moved by the time set_local_description() has
    // finished, whether or not a handler has run.
    EXPECT_EQ(fd->state(), PeerConnectionState::Connecting);
    EXPECT_EQ(fd->remote_peer(), nullptr);
  });
}

// With answers delivered by the stack, the offerer only sets its own offer; the
// remote side of a close reports the configured state.
TEST_F(FakeStackTest, DeliveredAnswerConnectsAndRemoteCloseReportsTheChosenState) {
  run([&]() -> asio::awaitable<void> {
    FakeSettings settings;
    settings.deliver_answers = true;
    settings.remote_close_state = PeerConnectionState::Failed;
    FakeStack stack(settings);
    auto executor = co_await asio::this_coro::executor;
    auto offerer = *stack.new_peer_connection_now(executor, {}, {});
    auto answerer = *stack.new_peer_connection_now(executor, {}, {});
    auto so = std::make_shared<Seen>();
    watch(*offerer, so);
    auto offer = co_await offerer->create_offer();
    // Neither call does its work here, since the awaitables start when awaited. The offerer's
    // local description is therefore set first, by the first co_await below.
    auto set_offer = offerer->set_local_description(*offer);
    auto set_remote = answerer->set_remote_description(*offer);
    auto s1 = co_await std::move(set_offer);
    auto s2 = co_await std::move(set_remote);
    auto answer = co_await answerer->create_answer();
    // Setting the answer also hands it to the offerer, which has no remote description yet. That
    // is why this test has no set_remote_description() call on the offerer, and yet the two are
    // paired right afterwards.
    auto set_answer = answerer->set_local_description(*answer);
    auto s3 = co_await std::move(set_answer);
    EXPECT_TRUE(s1 && s2 && s3);
    auto fo = std::dynamic_pointer_cast<FakePeerConnection>(offerer);
    EXPECT_EQ(fo->remote_peer(), answerer);
    auto closed = co_await answerer->close();
    EXPECT_TRUE(closed);
    auto failed_wait = eventually([&] { return so->states_now().size() == 3; });
    bool failed = co_await std::move(failed_wait);
    EXPECT_TRUE(failed);
    EXPECT_EQ(so->states_now(), (std::vector<std::string>{"connecting", "connected", "failed"}));
    // closed() turns true through the connection's own close() or a remote close reported as
    // Closed. A remote close reported as Failed is neither.
    EXPECT_FALSE(fo->closed());
  });
}

TEST_F(FakeStackTest, FailureHooksFailOnceAndChangeNothing) {
  run([&]() -> asio::awaitable<void> {
    FakeStack stack;
    auto executor = co_await asio::this_coro::executor;
    stack.fail_next(Op::NewPeerConnection, Error("no pc"));
    auto refusing = stack.new_peer_connection(executor, {}, {});
    auto refused = co_await std::move(refusing);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().message(), "no pc");
    }
    // The failed call leaves no creation record, and the planned failure is used up, so the next
    // creation succeeds.
    EXPECT_EQ(stack.peer_connections_created(), 0u);
    auto pc = *stack.new_peer_connection_now(executor, {}, {});

    struct Case {
      Op op;
      // A function rather than a stored awaitable, because an awaitable can be awaited once and
      // each case is called twice.
      std::function<asio::awaitable<Status>()> call;
    };
    // Drops the value of a Result of whatever type but keeps its error, so that the cases share
    // one return type.
    auto status_of = [](auto result) { return result ? ok() : Status(result.error()); };
    // The order matters. The SetLocalDescription case also calls create_offer(), so it must come
    // after the CreateOffer case, whose count would otherwise be 4 instead of 2. Close comes last
    // because the other cases need a live connection.
    std::vector<Case> cases = {
        {Op::CreateDataChannel,
         [&]() -> asio::awaitable<Status> {
           auto task = pc->create_data_channel("x", {});
           co_return status_of(co_await std::move(task));
         }},
        {Op::CreateOffer, [&]() -> asio::awaitable<Status> { co_return status_of(co_await pc->create_offer()); }},
        {Op::SetLocalDescription,
         [&]() -> asio::awaitable<Status> {
           auto offer = co_await pc->create_offer();
           auto task = pc->set_local_description(*offer);
           co_return co_await std::move(task);
         }},
        {Op::Close, [&]() -> asio::awaitable<Status> { co_return co_await pc->close(); }},
    };
    for (auto& c : cases) {
      stack.fail_next(c.op, Error("planned"));
      auto failed = co_await c.call();
      EXPECT_FALSE(failed) << static_cast<int>(c.op);
      if (!failed) {
        EXPECT_EQ(failed.error().message(), "planned");
      }
      auto second = co_await c.call();
      EXPECT_TRUE(second) << static_cast<int>(c.op);
      // Two calls: the planned failure, which is counted as well, and the success after it.
      EXPECT_EQ(stack.calls(c.op), 2) << static_cast<int>(c.op);
    }
    EXPECT_TRUE(std::dynamic_pointer_cast<FakePeerConnection>(pc)->closed());
  });
}

TEST_F(FakeStackTest, WritesFailByIndexAndHeldWritesWaitUntilReleased) {
  run([&]() -> asio::awaitable<void> {
    FakeStack stack;
    auto executor = co_await asio::this_coro::executor;
    auto pc =
        std::dynamic_pointer_cast<FakePeerConnection>(*stack.new_peer_connection_now(executor, detaching(), {}));
    DataChannelInit unreliable;
    unreliable.ordered = false;
    unreliable.max_retransmits = 2;
    // `pc` was never paired, so `far` belongs to no connection; it can still be detached and used
    // as the other end.
    auto far = pc->open_remote_channel("extra", unreliable);
    // The size is tested before the index, as the list may still be empty while the announcement
    // is pending.
    auto announced_wait = eventually([&] { return pc->data_channels().size() == 1 && pc->data_channels()[0]->is_open(); });
    bool announced = co_await std::move(announced_wait);
    if (!announced) {
      ADD_FAILURE() << "remote channel not announced";
      co_return;
    }
    auto near = pc->data_channels()[0];
    EXPECT_FALSE(near->ordered());
    EXPECT_EQ(near->max_retransmits(), std::optional<uint16_t>(2));
    auto raw = *near->detach();
    auto raw_far = *far->detach();

    // With `after` = 1, "a" succeeds, "b" fails and the hook is spent, so "c" goes through again.
    // "b" reaches neither written() nor the far end.
    near->fail_write(1, Error("second write fails"));
    auto w1 = co_await raw->write(bytes("a"));
    auto w2 = co_await raw->write(bytes("b"));
    auto w3 = co_await raw->write(bytes("c"));
    EXPECT_TRUE(w1);
    EXPECT_FALSE(w2);
    if (!w2) {
      EXPECT_EQ(w2.error().message(), "second write fails");
    }
    EXPECT_TRUE(w3);
    EXPECT_EQ(near->written(), (std::vector<std::vector<uint8_t>>{{'a'}, {'c'}}));
    auto ra = co_await read_text(*raw_far);
    auto rc = co_await read_text(*raw_far);
    EXPECT_EQ(ra, "a");
    EXPECT_EQ(rc, "c");

    // A held write gives way to a timer; the next one waits until released.
    near->hold_writes();
    asio::steady_timer timer(executor);
    timer.expires_after(20ms);
    auto held_write = raw->write(bytes("held"));
    // `||` ends with whichever finishes first and cancels the other. Index 1 is the timer, so the
    // write was still waiting after 20 ms. Its cancellation takes it off the held writes, which
    // lets release_when_held() count exactly one for the next write.
    auto raced = co_await (std::move(held_write) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
    auto later_write = raw->write(bytes("later"));
    auto release = release_when_held(near);
    auto held_then_released = co_await (std::move(later_write) && std::move(release));
    EXPECT_TRUE(std::get<0>(held_then_released));
    EXPECT_TRUE(std::get<1>(held_then_released));
    // Getting "later" as the next message also shows that the cancelled "held" was not delivered,
    // since messages are read in order.
    auto later = co_await read_text(*raw_far);
    EXPECT_EQ(later, "later");

    // An injected byte reads as it is; a reset ends reads with 0.
    near->inject_message({0x01});
    auto injected = co_await read_text(*raw);
    EXPECT_EQ(injected, "\x01");
    // The queue is empty again after the read above, so the next read gives 0 at once; queued
    // messages would have been read first.
    near->inject_reset();
    auto after_reset = co_await read_text(*raw);
    EXPECT_EQ(after_reset, "<0>");
  });
}

}  // namespace
}  // namespace pvk_common::webrtc::fake
