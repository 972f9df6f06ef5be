// The stream record and the WebRTC I/O runtime: copies share their parts, the
// runtime is built once (or fails once), and background closes run on it or,
// without it, not at all.
#include <gtest/gtest.h>

#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/webrtc/io_runtime.h"
#include "libs/pvk_common/webrtc/test_webrtc.h"
#include "libs/pvk_common/webrtc/webrtc_stream.h"

namespace pvk_common::webrtc {
namespace {

namespace asio = boost::asio;
using test::AnswerPeer;

// Points io_runtime() at a cell of the test's own while alive.
struct UseCell {
  explicit UseCell(std::shared_ptr<IoRuntimeCell> cell)
      : env(io_runtime_env(), [&](IoRuntimeEnv& e) { e.cell = std::move(cell); }) {}
  sys::ScopedSource<IoRuntimeEnv> env;
};

IoRuntimeCell::Builder failing_builder(std::atomic<int>& builds) {
  return [&builds]() -> Result<std::shared_ptr<IoRuntime>> {
    builds.fetch_add(1);
    return Error::from_errno(EAGAIN);
  };
}

TEST(WebRtcRecord, CopiesShareEverythingButTheValueFields) {
  asio::io_context io;
  AnswerPeer peer(io, 250);
  const WebRtcStream& a = *peer.stream;
  WebRtcStream b = a;
  b.session_key = "other";
  b.timeout_ms = 7;
  b.bytes_received->fetch_add(5);
  b.disconnected->store(true);
  b.handoff->pending.fetch_add(2);
  b.shared_flag->store(true);
  EXPECT_EQ(a.session_key, "sha-256 TEST");
  EXPECT_EQ(a.timeout_ms, 250u);
  EXPECT_EQ(a.bytes_received->load(), 5u);
  EXPECT_TRUE(a.disconnected->load());
  EXPECT_EQ(a.handoff->pending.load(), 2u);
  EXPECT_TRUE(a.shared_flag->load());
  EXPECT_EQ(a.peer_connection, b.peer_connection);
  EXPECT_EQ(a.send_gate, b.send_gate);
  EXPECT_EQ(*a.local_endpoint, "webrtc://local");
  // A fresh record's initial values.
  AnswerPeer fresh(io);
  const WebRtcStream& f = *fresh.stream;
  EXPECT_EQ(f.max_message_size->load(), 0x3FFFFFFFu);
  EXPECT_EQ(f.bytes_received->load(), 0u);
  EXPECT_FALSE(f.shared_flag->load());
  EXPECT_EQ(f.handoff->pending.load(), 0u);
  EXPECT_FALSE(f.handoff->claimed.load());
  EXPECT_FALSE(f.handoff->abandoned.load());
  EXPECT_TRUE(f.send_gate->available());
  EXPECT_EQ(f.state_rx.borrow().kind, ChannelState::Kind::Connecting);
}

// Callers racing for the first runtime wait for one build and all get it; its
// two workers are named "webrtc-io".
TEST(IoRuntimeConcurrency, BuiltOnceForConcurrentFirstCallers) {
  std::atomic<int> builds{0};
  auto cell = std::make_shared<IoRuntimeCell>([&builds] {
    builds.fetch_add(1);
    return IoRuntime::build();
  });
  constexpr int kCallers = 8;
  std::barrier start(kCallers);
  std::vector<std::shared_ptr<IoRuntime>> got(kCallers);
  {
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = cell->get();
      });
    }
    for (auto& t : callers) t.join();
  }
  EXPECT_EQ(builds.load(), 1);
  ASSERT_TRUE(got[0]);
  for (const auto& r : got) EXPECT_EQ(r, got[0]);

  // Both workers at once, each reporting its name.
  std::barrier both(2);
  std::mutex mu;
  std::set<std::string> names;
  std::atomic<int> reported{0};
  for (int i = 0; i < 2; ++i) {
    asio::post(got[0]->executor(), [&] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard lock(mu);
        names.insert(name);
      }
      both.arrive_and_wait();
      reported.fetch_add(1);
    });
  }
  EXPECT_TRUE(test::wait_until([&] { return reported.load() == 2; }));
  EXPECT_EQ(names, std::set<std::string>{"webrtc-io"});
  got.clear();
  cell.reset();  // the test's runtime stops with its cell
}

// A failed build is logged once, with the system's error, and never tried
// again: every call answers nothing.
TEST(IoRuntimeConcurrency, FailedBuildIsLoggedOnce) {
  log::Capture capture;
  std::atomic<int> builds{0};
  auto cell = std::make_shared<IoRuntimeCell>(failing_builder(builds));
  std::vector<std::thread> callers;
  std::atomic<int> absent{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int k = 0; k < 3; ++k) {
        if (!cell->get()) absent.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(absent.load(), 12);
  const auto logged = capture.find("failed to build the WebRTC I/O runtime", log::Level::Error);
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "failed to build the WebRTC I/O runtime: Resource temporarily unavailable (os error 11)"}));
}

// Without a runtime a background close starts nothing and a permit handed to
// it is free again at once.
TEST(WebRtcRecord, BackgroundCloseWithoutRuntime) {
  std::atomic<int> builds{0};
  UseCell use(std::make_shared<IoRuntimeCell>(failing_builder(builds)));
  asio::io_context io;
  AnswerPeer peer(io);
  spawn_close(peer.stream->peer_connection);
  auto permit = peer.stream->send_gate->try_acquire();
  ASSERT_TRUE(permit && permit->ok());
  spawn_close_holding_gate(peer.stream->peer_connection, std::move(**permit));
  EXPECT_TRUE(peer.stream->send_gate->available());
  EXPECT_EQ(peer.stack->calls(fake::Op::Close), 0);
  EXPECT_FALSE(peer.pc->closed());
}

// A background close ends the peer on the runtime; a failing one is logged at
// debug level. The holding form keeps the permit until the close is over.
TEST(WebRtcRecord, BackgroundCloseOnTheRuntime) {
  log::Capture capture;
  asio::io_context io;
  AnswerPeer failing(io);
  failing.stack->fail_next(fake::Op::Close, Error("close refused"));
  spawn_close(failing.stream->peer_connection);
  EXPECT_TRUE(test::wait_until([&] { return !capture.find("WebRTC close failed: close refused").empty(); }));
  EXPECT_EQ(capture.find("WebRTC close failed: close refused", log::Level::Debug).size(), 1u);
  EXPECT_FALSE(failing.pc->closed());

  AnswerPeer peer(io);
  auto permit = peer.stream->send_gate->try_acquire();
  ASSERT_TRUE(permit && permit->ok());
  {
    test::RuntimePause pause;
    spawn_close_holding_gate(peer.stream->peer_connection, std::move(**permit));
    EXPECT_FALSE(peer.stream->send_gate->available());
  }
  EXPECT_TRUE(test::wait_until([&] { return peer.stream->send_gate->available(); }));
  EXPECT_TRUE(peer.pc->closed());
  EXPECT_TRUE(peer.run_until_closed(io));
}

}  // namespace
}  // namespace pvk_common::webrtc
