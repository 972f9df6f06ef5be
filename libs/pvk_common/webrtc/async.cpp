/*
 * Parks waiting coroutines in a list inside a shared core and wakes them by posting their
 * handlers; the mutex, the semaphore and the text queue are built on that list. Each keeps its
 * state in a core derived from WaitCore and held by shared_ptr, so a lock, permit or queue end can
 * outlive the object that issued it. State changes and the removal of waiters happen together
 * under the core's mu, and handlers are completed after it is released. The mutex and semaphore
 * hand ownership to the first waiter with granted(), whereas the queue wakes all waiters and lets
 * them check again.
 */
#include "libs/pvk_common/webrtc/async.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

namespace pvk_common::webrtc {

namespace asio = boost::asio;

namespace detail {

// Installed in a parked waiter's cancellation slot. It may outlive the wait (the
// slot keeps it until the coroutine's next operation), so it holds no more than
// a weak reference and the waiter's number.
struct CancelWait {
  CancelWait(std::weak_ptr<WaitCore> c, uint64_t i) : core(std::move(c)), id(i) {}
  std::weak_ptr<WaitCore> core;
  uint64_t id;
  // All kinds of cancellation are treated alike, because a parked wait has done nothing that would
  // need undoing. Locking the weak reference keeps the core alive while cancel() runs.
  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto c = core.lock()) c->cancel(id);
  }
};

// Numbers are given out under mu and not reused, so a late cancellation cannot hit a newer waiter.
// The core must be owned by a shared_ptr for weak_from_this() to yield a usable reference.
void WaitCore::park_locked(Waiter waiter) {
  waiter.id = next_id_++;
  auto slot = asio::get_associated_cancellation_slot(*waiter.handler);
  if (slot.is_connected()) slot.template emplace<CancelWait>(weak_from_this(), waiter.id);
  waiters_.push_back(std::move(waiter));
}

std::optional<Waiter> WaitCore::take_first_locked() {
  if (waiters_.empty()) return std::nullopt;
  Waiter w = std::move(waiters_.front());
  waiters_.pop_front();
  return w;
}

// Leaves the list empty, so a cancellation arriving afterwards no longer finds these waiters.
std::deque<Waiter> WaitCore::take_all_locked() { return std::exchange(waiters_, {}); }

namespace {
// A category of its own keeps the grant code from comparing equal to a system or Asio error.
class WakeCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "wait"; }
  std::string message(int) const override { return "granted"; }
};
}  // namespace

// Categories are compared by identity, so all callers must share this one static object. The value
// is 1 because 0 would read as no error.
const boost::system::error_code& granted() {
  static const WakeCategory category;
  static const boost::system::error_code code(1, category);
  return code;
}

void WaitCore::complete(Waiter waiter, boost::system::error_code ec) {
  // Copied out first: the capture below moves waiter.work, and the order in which the arguments of
  // post are evaluated is not fixed.
  asio::any_io_executor ex = waiter.work;
  // The captured work keeps the executor's io_context from running out of work until the handler
  // is called. Posting also keeps the resumed coroutine off the waker's stack.
  asio::post(ex, [handler = std::move(waiter.handler), work = std::move(waiter.work), ec]() mutable {
    std::move(*handler)(ec);
  });
}

void WaitCore::complete_all(std::deque<Waiter> waiters, boost::system::error_code ec) {
  for (auto& w : waiters) complete(std::move(w), ec);
}

// Whoever removes the waiter from the list under mu completes it, which settles a race between a
// waker and a cancellation: the handler runs once, with one outcome.
void WaitCore::cancel(uint64_t id) {
  std::optional<Waiter> found;
  {
    std::lock_guard lock(mu);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
    if (it == waiters_.end()) return;  // already woken: the grant stands
    found = std::move(*it);
    waiters_.erase(it);
  }
  complete(std::move(*found), asio::error::operation_aborted);
}

}  // namespace detail

// ---- mutex ----

struct AsyncLock::Core : detail::WaitCore {
  // Stays true across hand-overs and turns false only when an unlock finds nobody waiting.
  bool locked = false;
};

// With A holding and B and C parked, A's unlock grants B and leaves locked true, so a newcomer's
// try_lock fails in between. B's unlock grants C, and C's finds no waiter and clears locked. A
// second call does nothing, as core_ is empty by then.
void AsyncLock::unlock() {
  if (!core_) return;
  std::optional<detail::Waiter> next;
  {
    std::lock_guard lock(core_->mu);
    // Ownership passes straight to the first waiter; the mutex stays locked.
    next = core_->take_first_locked();
    if (!next) core_->locked = false;
  }
  if (next) detail::WaitCore::complete(std::move(*next), detail::granted());
  core_.reset();
}

AsyncMutex::AsyncMutex() : core_(std::make_shared<AsyncLock::Core>()) {}

asio::awaitable<AsyncLock> AsyncMutex::lock() {
  // The copy keeps the state alive while this coroutine is suspended, even if the mutex object
  // goes away.
  auto core = core_;
  // Runs under mu inside wait_on, so testing and taking the lock are one step.
  auto wait = detail::wait_on(core, [&] {
    if (core->locked) return false;
    core->locked = true;
    return true;
  });
  // A normal return means the lock is owned, taken by the condition or handed over by unlock(). A
  // cancelled wait throws, so no AsyncLock is built.
  co_await std::move(wait);
  co_return AsyncLock(std::move(core));
}

// Cannot overtake parked waiters: while one is parked, locked is true.
std::optional<AsyncLock> AsyncMutex::try_lock() {
  std::lock_guard lock(core_->mu);
  if (core_->locked) return std::nullopt;
  core_->locked = true;
  return AsyncLock(core_);
}

// ---- semaphore ----

namespace {
// The code with which shutting a semaphore wakes its waiters.
const boost::system::error_code kSemaphoreShut = asio::error::shut_down;
Error semaphore_closed_error() { return Error("semaphore closed"); }
}  // namespace

struct SemaphorePermit::Core : detail::WaitCore {
  bool free = true;
  bool closed = false;
};

// After a close nobody is granted the permit. It is marked free, but acquisitions and available()
// look at closed as well.
void SemaphorePermit::release() {
  if (!core_) return;
  std::optional<detail::Waiter> next;
  {
    std::lock_guard lock(core_->mu);
    // The permit passes straight to the first waiter; it never shows as free.
    if (!core_->closed) next = core_->take_first_locked();
    if (!next) core_->free = true;
  }
  if (next) detail::WaitCore::complete(std::move(*next), detail::granted());
  core_.reset();
}

AsyncSemaphore::AsyncSemaphore() : core_(std::make_shared<SemaphorePermit::Core>()) {}

asio::awaitable<Result<SemaphorePermit>> AsyncSemaphore::acquire() {
  auto core = core_;
  // Needed because wait_on reports no error when the condition itself finds the semaphore closed;
  // without the flag that would pass for a granted permit.
  bool shut = false;
  auto wait = detail::wait_on(core, [&] {
    if (core->closed) {
      shut = true;
      return true;
    }
    if (!core->free) return false;
    core->free = false;
    return true;
  });
  const boost::system::error_code ec = co_await std::move(wait);
  if (shut || ec == kSemaphoreShut) co_return semaphore_closed_error();
  co_return SemaphorePermit(std::move(core));
}

std::optional<Result<SemaphorePermit>> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(core_->mu);
  // Tested before free, so a closed semaphore reports its error whether or not the permit is out.
  if (core_->closed) return Result<SemaphorePermit>(semaphore_closed_error());
  if (!core_->free) return std::nullopt;
  core_->free = false;
  return Result<SemaphorePermit>(SemaphorePermit(core_));
}

// Setting closed and emptying the list under one lock leaves no gap in which a waiter could park
// and never be woken. Closing again finds an empty list.
void AsyncSemaphore::close() {
  std::deque<detail::Waiter> woken;
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    woken = core_->take_all_locked();
  }
  detail::WaitCore::complete_all(std::move(woken), kSemaphoreShut);
}

bool AsyncSemaphore::is_closed() const {
  std::lock_guard lock(core_->mu);
  return core_->closed;
}

bool AsyncSemaphore::available() const {
  std::lock_guard lock(core_->mu);
  return core_->free && !core_->closed;
}

// ---- watch ----

Error watch_closed_error() { return Error("channel closed"); }

// ---- queue of texts ----

std::pair<TextQueueSender, TextQueueReceiver> make_text_queue() {
  auto core = std::make_shared<detail::TextQueueCore>();
  return {TextQueueSender(core), TextQueueReceiver(core)};
}

TextQueueSender::TextQueueSender(std::shared_ptr<detail::TextQueueCore> core) : core_(std::move(core)) {
  std::lock_guard lock(core_->mu);
  ++core_->senders;
}

// The source must still hold its queue; a moved-from sender has no core to count in.
TextQueueSender::TextQueueSender(const TextQueueSender& o) : core_(o.core_) {
  std::lock_guard lock(core_->mu);
  ++core_->senders;
}

TextQueueSender::~TextQueueSender() {
  // A moved-from sender has passed its count on with the core, so it must not lower it.
  if (!core_) return;
  std::deque<detail::Waiter> woken;
  {
    std::lock_guard lock(core_->mu);
    // Only the last sender wakes the receiver, which then sees a count of zero and ends once the
    // queue is empty.
    if (--core_->senders == 0) woken = core_->take_all_locked();
  }
  detail::WaitCore::complete_all(std::move(woken));
}

bool TextQueueSender::push(std::string text) {
  std::deque<detail::Waiter> woken;
  {
    std::lock_guard lock(core_->mu);
    if (!core_->receiver_alive) return false;
    core_->items.push_back(std::move(text));
    woken = core_->take_all_locked();
  }
  detail::WaitCore::complete_all(std::move(woken));
  return true;
}

TextQueueReceiver& TextQueueReceiver::operator=(TextQueueReceiver&& o) noexcept {
  if (this != &o) {
    // Takes over the current queue and closes it when the block ends. Without the self-assignment
    // check this would close the very queue being kept.
    TextQueueReceiver old(std::move(*this));
    core_ = std::move(o.core_);
  }
  return *this;
}

TextQueueReceiver::~TextQueueReceiver() {
  if (!core_) return;
  std::lock_guard lock(core_->mu);
  core_->receiver_alive = false;
  // Senders may keep the core alive much longer, so the unread texts are freed now.
  core_->items.clear();
}

// Queued texts come before the closed check, so those pushed before the last sender left are still
// delivered.
asio::awaitable<std::optional<std::string>> TextQueueReceiver::recv() {
  auto core = core_;
  while (true) {
    {
      std::lock_guard lock(core->mu);
      if (!core->items.empty()) {
        std::string text = std::move(core->items.front());
        core->items.pop_front();
        co_return text;
      }
      if (core->senders == 0) co_return std::nullopt;
    }
    // The condition only looks and takes nothing. The loop then takes the text under the lock, and
    // waits again if the queue has been emptied meanwhile.
    auto wait = detail::wait_on(core, [&] { return !core->items.empty() || core->senders == 0; });
    co_await std::move(wait);
  }
}

// Gives nothing both for an open queue that is empty and for a closed one; is_closed() tells them
// apart.
std::optional<std::string> TextQueueReceiver::try_recv() {
  std::lock_guard lock(core_->mu);
  if (core_->items.empty()) return std::nullopt;
  std::string text = std::move(core_->items.front());
  core_->items.pop_front();
  return text;
}

bool TextQueueReceiver::is_closed() const {
  std::lock_guard lock(core_->mu);
  return core_->senders == 0;
}

}  // namespace pvk_common::webrtc
