// Two WebRTC streams of one process, connected over loopback on our own
// stack, for the transport's tests and benchmarks. Both sides are opened
// through the transport's own set-up; this code then plays the signalling: the
// answer goes to the offerer and each side's candidates to the other.
// Gathering asks a STUN server on loopback that never answers, so no public
// server is ever contacted. Failures come back as values; failures of the
// detached candidate forwarding go to the caller's OnFailure.
//
// A body stopped at its deadline may leave opens running and connections open
// that nobody will close: stop() waits for the opens, closes every connection
// opened here and waits until each is gone, so that nothing of a test still
// runs after its teardown.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/proxy_connect.h"
#include "libs/pvk_common/webrtc/endpoint.h"
#include "libs/pvk_common/webrtc/native/native_stack.h"
#include "libs/pvk_common/webrtc/stack.h"
#include "libs/pvk_common/webrtc/webrtc_stream.h"
#include "libs/pvk_common/log/detached.h"
#include "tests/support/support.h"

namespace pvk_common::webrtc::test_loopback {

// Told of each failure in a detached part of a connection (a candidate that
// the peer connection refused), on the loopback's thread.
using OnFailure = std::function<void(const std::string&)>;

// The "candidate" member of a local candidate's JSON text; empty when the
// text is not of that form.
inline std::string candidate_of(const std::string& json) {
  const std::string head = "{\"candidate\":\"";
  const size_t end = json.find("\",\"sdpMid\"");
  if (json.rfind(head, 0) != 0 || end == std::string::npos) return "";
  return json.substr(head.size(), end - head.size());
}

// Hands every local candidate of `from` to the peer connection of `to`, until
// gathering ends; each candidate refused goes to `on_failure`.
inline boost::asio::awaitable<void> forward_candidates(WebRtcStream from, WebRtcStream to, OnFailure on_failure) {
  auto queue = co_await from.local_candidates->lock();
  for (;;) {
    auto receiving = queue->recv();
    std::optional<std::string> text = co_await std::move(receiving);
    if (!text) co_return;
    auto adding = to.peer_connection->add_ice_candidate(candidate_of(*text), 0);
    Status added = co_await std::move(adding);
    if (!added) on_failure("add_ice_candidate: " + added.error().message());
  }
}

// An offerer and its answerer, each channel open.
struct Pair {
  WebRtcStream a;  // the offerer
  WebRtcStream b;  // the answerer
};

// An io_context run on a thread of its own, with the silent STUN server bound
// on it; the signalling's work runs there.
class Loopback {
 public:
  explicit Loopback(OnFailure on_failure) : on_failure_(std::move(on_failure)), thread_([this] { io_.run(); }) {}
  ~Loopback() { stop(); }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  boost::asio::io_context& io() { return io_; }

  // Makes the transport use our own stack, with "ice-servers" naming the
  // silent STUN server. The option is written to the configuration under HOME:
  // point HOME at a scratch directory first.
  Status use_native_stack() {
    set_stack(native::make_stack());
    stack_set_ = true;
    return config::Config::set_option("ice-servers",
                                      fmt::format("stun:127.0.0.1:{}", stun_.local_endpoint().port()));
  }

  // Closes every connection opened here, and each that an open still running
  // will give; lets the thread finish the work left (the opens, the candidate
  // forwarding that the closes end) and end; waits until every connection is
  // gone, then gives up the stack.
  void stop() {
    if (thread_.joinable()) {
      boost::asio::post(io_, [this] {
        stopping_ = true;
        for (auto& peer : opened_) spawn_close(peer);
      });
      work_.reset();
      thread_.join();
    }
    opened_.clear();
    if (std::exchange(stack_set_, false)) {
      if (!native::wait_until_released(qx_test::scaled(std::chrono::seconds(10))))
        on_failure_("the peer connections were not released in time");
      set_stack(nullptr);
    }
  }

  // Runs `body` on the loopback's thread and waits for it: its result, or
  // nothing when `limit_ms` passes first. Aborts when even the deadline does
  // not end it.
  template <class T>
  std::optional<T> run(boost::asio::awaitable<T> body, uint64_t limit_ms) {
    auto bounded = proxy::within(limit_ms, std::move(body));
    auto done = boost::asio::co_spawn(io_, std::move(bounded), boost::asio::use_future);
    if (done.wait_for(std::chrono::milliseconds(limit_ms + qx_test::scaled_ms(5000))) != std::future_status::ready)
      std::abort();
    return done.get();
  }

  // WebRtcStream::open, run as a task of the loopback's own: when the caller
  // stops waiting, the open still ends here and stop() closes its connection.
  boost::asio::awaitable<Result<WebRtcStream>> open(std::string endpoint, uint64_t timeout_ms) {
    auto outcome = make_watch<std::shared_ptr<Result<WebRtcStream>>>(nullptr);
    boost::asio::co_spawn(io_, open_task(std::move(endpoint), timeout_ms, std::move(outcome.first)),
                          pvk_common::log::Detached{});
    for (;;) {
      if (auto result = outcome.second.borrow_and_update()) co_return std::move(*result);
      auto changing = outcome.second.changed();
      Status changed = co_await std::move(changing);
      if (!changed) co_return Error("the open ended without a result");
    }
  }

  // The answer reaches the offerer and the candidates cross (forwarded in the
  // background until gathering ends), as signalling would carry them.
  boost::asio::awaitable<Status> signal(const WebRtcStream& offerer, const WebRtcStream& answerer) {
    auto json = decode_endpoint(*answerer.local_endpoint);
    if (!json) co_return Error("the answer's endpoint: " + json.error().message());
    auto answer = read_session_description(*json);
    if (!answer) co_return Error("the answer's description: " + answer.error().message());
    auto setting = offerer.peer_connection->set_remote_description(*answer);
    Status set = co_await std::move(setting);
    if (!set) co_return Error("set_remote_description: " + set.error().message());
    boost::asio::co_spawn(io_, forward_candidates(offerer, answerer, forwarding_failure()), pvk_common::log::Detached{});
    boost::asio::co_spawn(io_, forward_candidates(answerer, offerer, forwarding_failure()), pvk_common::log::Detached{});
    co_return ok();
  }

  // Opens an offer and its answer, signals, and waits until both channels are
  // open. On a failure after an open, the peer connections opened are closed.
  boost::asio::awaitable<Result<Pair>> connect(uint64_t timeout_ms) {
    auto offering = open("webrtc://", timeout_ms);
    Result<WebRtcStream> a = co_await std::move(offering);
    if (!a) co_return Error("open the offer: " + a.error().message());
    auto answering = open(*a->local_endpoint, timeout_ms);
    Result<WebRtcStream> b = co_await std::move(answering);
    if (!b) {
      spawn_close(a->peer_connection);
      co_return Error("open the answer: " + b.error().message());
    }
    auto signalling = signal(*a, *b);
    Status opened = co_await std::move(signalling);
    if (opened) {
      auto waiting = a->wait_open();
      Status a_open = co_await std::move(waiting);
      if (!a_open) opened = Error("the offerer's channel: " + a_open.error().message());
    }
    if (opened) {
      auto waiting = b->wait_open();
      Status b_open = co_await std::move(waiting);
      if (!b_open) opened = Error("the answerer's channel: " + b_open.error().message());
    }
    if (!opened) {
      spawn_close(a->peer_connection);
      spawn_close(b->peer_connection);
      co_return std::move(opened).error();
    }
    co_return Pair{std::move(*a), std::move(*b)};
  }

 private:
  // On the loopback's thread, as every change of `opened_`.
  boost::asio::awaitable<void> open_task(std::string endpoint, uint64_t timeout_ms,
                                         WatchSender<std::shared_ptr<Result<WebRtcStream>>> outcome) {
    auto opening = WebRtcStream::open(std::move(endpoint), timeout_ms, false);
    Result<WebRtcStream> opened = co_await std::move(opening);
    if (opened) {
      opened_.push_back(opened->peer_connection);
      if (stopping_) spawn_close(opened->peer_connection);
    }
    outcome.send(std::make_shared<Result<WebRtcStream>>(std::move(opened)));
  }

  // A candidate that meets a connection closed by stop() is no failure.
  OnFailure forwarding_failure() {
    return [this](const std::string& failure) {
      if (!stopping_) on_failure_(failure);
    };
  }

  OnFailure on_failure_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  // A STUN server on loopback that never answers: gathering asks it.
  boost::asio::ip::udp::socket stun_{io_,
                                     boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  bool stack_set_ = false;
  // On the loopback's thread until it ends.
  std::vector<std::shared_ptr<PeerConnection>> opened_;  // every connection opened here
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is in place
};

}  // namespace pvk_common::webrtc::test_loopback
