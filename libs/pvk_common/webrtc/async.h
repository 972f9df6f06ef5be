// Small asynchronous primitives for coroutines on multi-threaded io_contexts:
// a mutex, a one-permit semaphore that can be shut, a watch over one value and
// an unbounded queue of texts.
//
// Every primitive is thread-safe: its state sits behind a std::mutex that is
// never held while a waiter resumes. A waiter resumes on its own coroutine's
// executor (posted, never inline) and keeps that executor's work count up while
// it is parked. Waits honour cancellation (for example the losing side of an
// `||` race): a cancelled wait completes with operation_aborted, which
// use_awaitable throws, and gives up nothing it was not granted. A waiter's
// executor must outlive its wait: what it is granted is posted there.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "libs/pvk_common/base/error.h"

namespace pvk_common::webrtc {

namespace detail {

using WakeHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// A parked waiter: its handler and a work-tracking copy of its executor. The
// handler sits behind a pointer: Asio 1.81's move assignment of
// any_completion_handler recurses without end.
struct Waiter {
  uint64_t id = 0;
  std::unique_ptr<WakeHandler> handler;
  boost::asio::any_io_executor work;
};

// The parked waiters of one primitive; `mu` guards them and the primitive's own
// state (the primitives derive their state from it).
class WaitCore : public std::enable_shared_from_this<WaitCore> {
 public:
  virtual ~WaitCore() = default;

  // With `mu` held: parks the waiter, hooked to its cancellation slot.
  void park_locked(Waiter waiter);
  // With `mu` held: takes the first parked waiter, or the whole list.
  std::optional<Waiter> take_first_locked();
  std::deque<Waiter> take_all_locked();
  // Resumes a waiter with `ec` on its executor (call without `mu` held).
  static void complete(Waiter waiter, boost::system::error_code ec = {});
  static void complete_all(std::deque<Waiter> waiters, boost::system::error_code ec = {});

  std::mutex mu;

 private:
  friend struct CancelWait;
  void cancel(uint64_t id);

  uint64_t next_id_ = 1;
  std::deque<Waiter> waiters_;
};

// The code a waker passes when it has granted the waiter what its condition
// asks for (the mutex or the permit handed straight over): the wait ends
// without looking at the condition again.
const boost::system::error_code& granted();

// Waits on `core` until `ready_locked` holds. The contract:
// - `ready_locked` runs with `core->mu` held and may act (take a lock or a
//   permit) only when it answers true; when it answers true at once, the wait
//   completes with no error without suspending (no trip through the
//   executor's queue).
// - Otherwise the caller parks. A waker either grants (completes the waiter
//   with granted(), under `mu` having done what `ready_locked` would have) or
//   notifies (any other code): a notified waiter looks at its condition again
//   and parks again while it does not hold, so a waker may wake every waiter
//   of a core whatever each waits for.
// Returns no error after a grant, else the code of the wake that found the
// condition true; a cancelled wait throws operation_aborted, also when the
// cancellation came while it was being woken for nothing.
template <class Ready>
boost::asio::awaitable<boost::system::error_code> wait_on(std::shared_ptr<WaitCore> core, Ready ready_locked) {
  {
    std::lock_guard lock(core->mu);
    if (ready_locked()) co_return boost::system::error_code();
  }
  constexpr auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  for (;;) {
    auto waiting = boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [&core, &ready_locked](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler);
          Waiter w;
          w.work = boost::asio::prefer(boost::asio::any_io_executor(ex),
                                       boost::asio::execution::outstanding_work.tracked);
          w.handler = std::make_unique<WakeHandler>(std::move(handler));
          std::unique_lock lock(core->mu);
          if (ready_locked()) {
            lock.unlock();
            WaitCore::complete(std::move(w), granted());
            return;
          }
          core->park_locked(std::move(w));
        },
        token);
    std::tuple<boost::system::error_code> done = co_await std::move(waiting);
    const boost::system::error_code ec = std::get<0>(done);
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == granted()) co_return boost::system::error_code();
    {
      std::lock_guard lock(core->mu);
      if (ready_locked()) co_return ec;
    }
    // A cancellation that came while this waiter was being woken found no
    // parked waiter to take back: it is honoured here, before parking again.
    const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none)
      throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace detail

// ---- mutex ----

class AsyncMutex;

// Ownership of an AsyncMutex; unlocks when released. Movable.
class AsyncLock {
 public:
  AsyncLock() = default;
  AsyncLock(AsyncLock&&) noexcept = default;
  AsyncLock& operator=(AsyncLock&& o) noexcept {
    unlock();
    core_ = std::move(o.core_);
    return *this;
  }
  ~AsyncLock() { unlock(); }
  bool owns() const { return core_ != nullptr; }
  void unlock();

 private:
  friend class AsyncMutex;
  struct Core;
  explicit AsyncLock(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// A fair (first come, first served) asynchronous mutex.
class AsyncMutex {
 public:
  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<AsyncLock> lock();
  std::optional<AsyncLock> try_lock();

 private:
  std::shared_ptr<AsyncLock::Core> core_;
};

// A value behind an AsyncMutex; lock() gives access to it for as long as the
// returned guard lives.
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncLocked;
    Guard(AsyncLock lock, T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncLock lock_;
    T* value_;
  };

  AsyncLocked() = default;
  explicit AsyncLocked(T value) : value_(std::move(value)) {}

  boost::asio::awaitable<Guard> lock() {
    auto locking = mu_.lock();
    AsyncLock l = co_await std::move(locking);
    co_return Guard(std::move(l), &value_);
  }

 private:
  AsyncMutex mu_;
  T value_{};
};

// ---- semaphore ----

// The permit of an AsyncSemaphore; given back when released. Movable.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&&) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    release();
    core_ = std::move(o.core_);
    return *this;
  }
  ~SemaphorePermit() { release(); }
  bool held() const { return core_ != nullptr; }
  void release();

 private:
  friend class AsyncSemaphore;
  struct Core;
  explicit SemaphorePermit(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// An asynchronous semaphore with one permit, handed out first come, first
// served. Once shut, every waiting and later acquisition fails with
// "semaphore closed"; a permit already out stays valid.
class AsyncSemaphore {
 public:
  AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  boost::asio::awaitable<Result<SemaphorePermit>> acquire();
  // The permit when it is free now; the closed error when shut; else nothing.
  std::optional<Result<SemaphorePermit>> try_acquire();
  void close();
  bool is_closed() const;
  bool available() const;  // the permit is free (and the semaphore open)

 private:
  std::shared_ptr<SemaphorePermit::Core> core_;
};

// ---- watch ----

// The error of a watch whose senders are all gone: "channel closed".
Error watch_closed_error();

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchCore : WaitCore {
  explicit WatchCore(T v) : value(std::move(v)) {}
  T value;
  uint64_t version = 0;
  size_t senders = 0;
  size_t receivers = 0;
};
}  // namespace detail

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

// The sending side of a watch. Copies share the watch; the watch counts as
// closed once the last copy is gone.
template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& o) : core_(o.core_) { add(); }
  WatchSender(WatchSender&& o) noexcept : core_(std::move(o.core_)) {}
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~WatchSender() { drop(); }

  // Replaces the value and wakes every waiting receiver. Never blocks; when no
  // receiver is left the value is dropped and false returned.
  bool send(T value) {
    std::deque<detail::Waiter> woken;
    {
      std::lock_guard lock(core_->mu);
      if (core_->receivers == 0) return false;
      core_->value = std::move(value);
      ++core_->version;
      woken = core_->take_all_locked();
    }
    detail::WaitCore::complete_all(std::move(woken));
    return true;
  }
  size_t receiver_count() const {
    std::lock_guard lock(core_->mu);
    return core_->receivers;
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) { add(); }
  void add() {
    std::lock_guard lock(core_->mu);
    ++core_->senders;
  }
  void drop() {
    if (!core_) return;
    std::deque<detail::Waiter> woken;
    {
      std::lock_guard lock(core_->mu);
      if (--core_->senders == 0) woken = core_->take_all_locked();
    }
    detail::WaitCore::complete_all(std::move(woken));
    core_.reset();
  }
  std::shared_ptr<detail::WatchCore<T>> core_;
};

// The receiving side of a watch: the current value and waiting for a change.
// Each copy remembers which version it has seen.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& o) : core_(o.core_), seen_(o.seen_) { add(); }
  WatchReceiver(WatchReceiver&& o) noexcept : core_(std::move(o.core_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(core_, o.core_);
    seen_ = o.seen_;
    return *this;
  }
  ~WatchReceiver() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    --core_->receivers;
  }

  T borrow() const {
    std::lock_guard lock(core_->mu);
    return core_->value;
  }
  // The current value, marked as seen.
  T borrow_and_update() {
    std::lock_guard lock(core_->mu);
    seen_ = core_->version;
    return core_->value;
  }
  // Waits until a value this copy has not seen was sent, and marks it seen;
  // fails with watch_closed_error() once no sender is left and nothing new is
  // there.
  boost::asio::awaitable<Status> changed() {
    auto core = core_;
    const uint64_t seen = seen_;
    auto wait = detail::wait_on(core, [&] { return core->version != seen || core->senders == 0; });
    co_await std::move(wait);
    std::lock_guard lock(core->mu);
    if (core->version == seen) co_return watch_closed_error();
    seen_ = core->version;
    co_return ok();
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
  explicit WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) { add(); }
  void add() {
    std::lock_guard lock(core_->mu);
    ++core_->receivers;
  }
  std::shared_ptr<detail::WatchCore<T>> core_;
  uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  return {WatchSender<T>(core), WatchReceiver<T>(core)};
}

// ---- unbounded queue of texts ----

class TextQueueSender;
class TextQueueReceiver;
std::pair<TextQueueSender, TextQueueReceiver> make_text_queue();

namespace detail {
struct TextQueueCore : WaitCore {
  std::deque<std::string> items;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

// The sending side. Copies share the queue, which closes when the last one goes.
class TextQueueSender {
 public:
  TextQueueSender(const TextQueueSender& o);
  TextQueueSender(TextQueueSender&& o) noexcept : core_(std::move(o.core_)) {}
  TextQueueSender& operator=(TextQueueSender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~TextQueueSender();
  // Appends a text; never blocks. False (text dropped) when the receiver is gone.
  bool push(std::string text);

 private:
  friend std::pair<TextQueueSender, TextQueueReceiver> make_text_queue();
  explicit TextQueueSender(std::shared_ptr<detail::TextQueueCore> core);
  std::shared_ptr<detail::TextQueueCore> core_;
};

// The one receiving side.
class TextQueueReceiver {
 public:
  TextQueueReceiver(TextQueueReceiver&& o) noexcept : core_(std::move(o.core_)) {}
  TextQueueReceiver& operator=(TextQueueReceiver&& o) noexcept;
  TextQueueReceiver(const TextQueueReceiver&) = delete;
  TextQueueReceiver& operator=(const TextQueueReceiver&) = delete;
  ~TextQueueReceiver();

  // The next text, waiting for one; nothing once the queue is closed and empty.
  boost::asio::awaitable<std::optional<std::string>> recv();
  // The next text when one is queued.
  std::optional<std::string> try_recv();
  // Every sender is gone (texts may still be queued).
  bool is_closed() const;

 private:
  friend std::pair<TextQueueSender, TextQueueReceiver> make_text_queue();
  explicit TextQueueReceiver(std::shared_ptr<detail::TextQueueCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::TextQueueCore> core_;
};

}  // namespace pvk_common::webrtc
