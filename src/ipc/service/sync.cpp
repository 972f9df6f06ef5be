#include "src/ipc/service/sync.h"

// g++ 12 reports a false -Wmismatched-new-delete on coroutine frames whose
// allocation and release it inlines (asio's frames have matching operators).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/query.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "libs/pvk_common/config/trusted_fields.h"
#include "src/ipc/service/options_reactions.h"
#include "src/ipc/service/reply.h"
#include "src/ipc/transport/runtime.h"
#include "src/trusted_devices/reconcile.h"

namespace libquendrix::ipc {

namespace {

using pvk_common::config::Config;
using pvk_common::config::Config2;

// Stores the pushed records (and the grant fields when the authentication
// settings agree) on the blocking pool; the reactions follow the reply, and run
// also when the request is abandoned before that.
awaitable<void> push(Connection& conn, Config& config, Config2& config2) {
  PendingReactions reactions(take_option_snapshot());
  auto work = [c = std::move(config), c2 = std::move(config2)]() mutable {
    return trusted_devices::apply_config_push(std::move(c), std::move(c2));
  };
  const Status st = co_await spawn_blocking(std::move(work));
  Data answer = st ? Data(Data::SyncConfig{}) : Data(Data::SecurityConfigError{st.error().message()});
  co_await detail::reply(conn, answer, QX_REPLY_SITE);
  reactions.run();
}

using Answer = std::shared_ptr<const Result<detail::ReplyText>>;

// The answer to a pull as text: the settings record read and parsed from its
// file, and the identity record as held in memory right after that read.
Result<detail::ReplyText> pull_answer() {
  auto config2 = pvk_common::config::load_config2_for_sync();
  if (!config2) {
    Data refused(Data::SecurityConfigError{config2.error().message()});
    auto text = frame_text(refused);
    if (!text) return std::move(text).error();
    return detail::ReplyText(std::move(*text));
  }
  Data answer(Data::SyncConfig{std::make_pair(Config::get(), std::move(config2).value())});
  auto text = frame_text(answer);
  wipe_secrets(answer);  // the copy of the password, key pair and stored secrets
  if (!text) return std::move(text).error();
  return detail::ReplyText(std::move(*text));
}

// The pulls of one runtime waiting for the next read of the settings file. One
// task on the blocking pool reads the file and writes the answer once for every
// pull that arrived before that read began, and hands the one text to all of
// them; pulls that arrive meanwhile wait for its next read. Each pull gets a
// read that began after it arrived: the answer a read of its own would give.
// Nothing is kept once a read's waiters have their answer.
class PullReads : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit PullReads(boost::asio::execution_context& ctx) : service(ctx) {}

  template <class Handler>
  void answer(Handler handler) {
    boost::asio::any_io_executor home = boost::asio::get_associated_executor(handler);
    {
      std::lock_guard lock(mu_);
      waiting_.push_back(Waiter{home, std::move(handler)});
      if (running_) return;
      running_ = true;
    }
    Runtime::blocking_pool_of(home).post([this] { serve(); });
  }

 private:
  struct Waiter {
    boost::asio::any_io_executor home;
    boost::asio::any_completion_handler<void(Answer)> handler;
  };

  // On the blocking pool: one read per batch until no pull waits. The runtime
  // joins its pool before the io_context and this service go.
  void serve() {
    std::vector<Waiter> batch;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (waiting_.empty()) {
          running_ = false;
          return;
        }
        batch.swap(waiting_);
      }
      auto answer = std::make_shared<const Result<detail::ReplyText>>(pull_answer());
      for (Waiter& w : batch) {
        boost::asio::post(w.home, [h = std::move(w.handler), answer]() mutable { std::move(h)(answer); });
      }
      batch.clear();
    }
  }

  void shutdown() override {}

  std::mutex mu_;
  std::vector<Waiter> waiting_;  // for the next read
  bool running_ = false;  // a serve() is posted or running
};

// The answer a read begun after this call would give, on the awaiting task's
// executor.
awaitable<Answer> next_pull_answer() {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Answer)>(
      [](auto handler) {
        boost::asio::any_io_executor home = boost::asio::get_associated_executor(handler);
        auto& ctx = boost::asio::query(home, boost::asio::execution::context_as<boost::asio::execution_context&>);
        boost::asio::use_service<PullReads>(ctx).answer(std::move(handler));
      },
      boost::asio::use_awaitable);
}

// The read, the parse, the copy and the writing of the answer happen on the
// blocking pool; the IPC thread only sends the text.
awaitable<void> pull(Connection& conn) {
  Answer text = co_await next_pull_answer();
  co_await detail::reply(conn, *text, QX_REPLY_SITE);
}

}  // namespace

// The arm's coroutine itself, not one that awaits it: one frame fewer per request.
awaitable<void> handle_sync_config(Connection& conn, Data::SyncConfig& request) {
  if (request.value) return push(conn, request.value->first, request.value->second);
  return pull(conn);
}

}  // namespace libquendrix::ipc
