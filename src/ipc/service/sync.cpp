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
#include <optional>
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

// What an answer to a pull was made from. While all of it is as it was, a read
// would give the same answer: the identity record is the cached one of that
// generation, and so is the settings record but for its two trust fields, which
// come from the settings file's bytes; the file at the same path with the same
// key holds the same bytes (every store replaces it by rename, so a write shows
// as another inode, and a change in place moves its change time, which was
// older than the read by more than a clock tick).
struct AnswerSource {
  uint64_t identity_generation = 0;
  pvk_common::config::SyncRecordSource settings;
};

// A change made in place within one tick of the file system's clock (up to two
// seconds on some) may leave the change time as it was: a file changed this
// recently before a read began gives an answer that is used once only.
constexpr int64_t kSettledSeconds = 2;

bool settled(const pvk_common::config::FileKey& file, const timespec& read_began) {
  if (!file.exists) return true;
  const timespec& c = file.ctime;
  const int64_t s = static_cast<int64_t>(c.tv_sec) + kSettledSeconds;
  return s < read_began.tv_sec || (s == read_began.tv_sec && c.tv_nsec < read_began.tv_nsec);
}

// The answer to a pull as text: the settings record read from its file, and the
// identity record as held in memory right after that read. `source` is set when
// the answer may be given again while what it was made from stays the same.
Result<detail::ReplyText> pull_answer(std::optional<AnswerSource>& source) {
  const timespec began = pull_answers_env().get()->real_time();
  AnswerSource from;
  from.identity_generation = Config::generation();  // before the copy: a later change moves it
  auto config2 = pvk_common::config::load_config2_for_sync(from.settings);
  if (!config2) {  // refusals are never kept
    Data refused(Data::SecurityConfigError{config2.error().message()});
    auto text = frame_text(refused);
    if (!text) return std::move(text).error();
    return detail::ReplyText(std::move(*text));
  }
  Data answer(Data::SyncConfig{std::make_pair(Config::get(), std::move(config2).value())});
  auto text = frame_text(answer);
  wipe_secrets(answer);  // the copy of the password, key pair and stored secrets
  if (!text) return std::move(text).error();
  if (from.settings.file && settled(*from.settings.file, began)) source = std::move(from);
  return detail::ReplyText(std::move(*text));
}

// The pulls of one runtime waiting for the next read of the settings file. One
// task on the blocking pool reads the file and writes the answer once for every
// pull that arrived before that read began, and hands the one text to all of
// them; pulls that arrive meanwhile wait for its next read. So under load a
// read serves many pulls, and a pull that finds the task running wakes no
// thread. Each pull still gets a read that began after it arrived: the answer a
// read of its own would give.
//
// The last answer is kept with what it was made from (AnswerSource). The pulls
// received on the runtime's thread meanwhile are checked together once the
// handlers ready now have run: when one stat of the settings file, begun after
// each of them was received, finds all of that unchanged, they all take the
// kept answer without a read; otherwise they join the next read.
class PullReads : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit PullReads(boost::asio::execution_context& ctx) : service(ctx) {}

  template <class Handler>
  void answer(Handler handler) {
    boost::asio::any_io_executor home = boost::asio::get_associated_executor(handler);
    {
      std::lock_guard lock(mu_);
      checking_.push_back(Waiter{home, std::move(handler)});
      if (check_posted_) return;
      check_posted_ = true;
    }
    boost::asio::post(home, [this] { check(); });
  }

 private:
  struct Kept {
    Answer answer;
    AnswerSource source;
  };

  struct Waiter {
    boost::asio::any_io_executor home;
    boost::asio::any_completion_handler<void(Answer)> handler;
  };

  // On the runtime's thread: the pulls received so far, answered with the kept
  // answer or handed to the next read.
  void check() {
    std::vector<Waiter> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(checking_);
      check_posted_ = false;
    }
    if (batch.empty()) return;
    if (Answer kept = reusable()) {
      for (Waiter& w : batch) std::move(w.handler)(kept);
      return;
    }
    boost::asio::any_io_executor home = batch.front().home;
    {
      std::lock_guard lock(mu_);
      for (Waiter& w : batch) waiting_.push_back(std::move(w));
      if (running_) return;
      running_ = true;
    }
    Runtime::blocking_pool_of(home).post([this] { serve(); });
  }

  // The kept answer when it is still the one a read would give, else null. The
  // file is looked at first, then the records' generations: a store that
  // replaces the file shows in the first, one that changes only memory in the
  // second, and one still under way counts as after this check.
  Answer reusable() {
    std::shared_ptr<const Kept> kept;
    {
      std::lock_guard lock(mu_);
      kept = kept_;
    }
    if (!kept) return nullptr;
    const AnswerSource& from = kept->source;
    const auto path = Config::file_path("2");
    if (path != from.settings.path) return nullptr;
    const auto now = pvk_common::config::file_key_at(path);
    if (!now || *now != *from.settings.file) return nullptr;
    if (Config2::generation() != from.settings.generation || Config::generation() != from.identity_generation)
      return nullptr;
    return kept->answer;
  }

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
      std::optional<AnswerSource> source;
      auto answer = std::make_shared<const Result<detail::ReplyText>>(pull_answer(source));
      {
        std::lock_guard lock(mu_);
        kept_ = source ? std::make_shared<const Kept>(Kept{answer, std::move(*source)}) : nullptr;
      }
      for (Waiter& w : batch) {
        boost::asio::post(w.home, [h = std::move(w.handler), answer]() mutable { std::move(h)(answer); });
      }
      batch.clear();
    }
  }

  void shutdown() override {}

  std::mutex mu_;
  std::vector<Waiter> checking_;  // received, for the next check
  bool check_posted_ = false;
  std::vector<Waiter> waiting_;  // for the next read
  bool running_ = false;  // a serve() is posted or running
  std::shared_ptr<const Kept> kept_;  // the last read's answer, while it may be given again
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

// The read, the copy and the writing of the answer happen on the blocking
// pool; the IPC thread only checks whether the last answer still holds and
// sends the text.
awaitable<void> pull(Connection& conn) {
  Answer text = co_await next_pull_answer();
  co_await detail::reply(conn, *text, QX_REPLY_SITE);
}

}  // namespace

sys::Replaceable<PullAnswersEnv>& pull_answers_env() {
  static sys::Replaceable<PullAnswersEnv> slot(std::make_shared<PullAnswersEnv>(PullAnswersEnv{[] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
  }}));
  return slot;
}

// The arm's coroutine itself, not one that awaits it: one frame fewer per request.
awaitable<void> handle_sync_config(Connection& conn, Data::SyncConfig& request) {
  if (request.value) return push(conn, request.value->first, request.value->second);
  return pull(conn);
}

}  // namespace libquendrix::ipc
