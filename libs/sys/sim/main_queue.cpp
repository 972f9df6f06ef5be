/*
 * Holds tasks with absolute due times and runs them on the thread that calls pump, pump_for or
 * run_until_idle. async and after add tasks through push, and take_due removes the next due one
 * under mu_; it then runs with the lock released, so it can queue more work. run_on_main queues a
 * task and blocks its caller until the task is gone or the limit has passed. Due times are
 * compared with one clock, real or fake.
 */
#include "libs/sys/sim/main_queue.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace sys {

namespace {
using Ms = std::chrono::milliseconds;

uint64_t wall_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<Ms>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// On Linux the first thread's id equals the process id.
bool is_first_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }
}  // namespace

MainQueue& MainQueue::instance() {
  static MainQueue q;
  return q;
}

MainQueue::MainQueue() = default;

bool MainQueue::is_main_thread() const {
  std::lock_guard lock(mu_);
  // A default-constructed id belongs to no thread, so it means that none has been bound.
  if (main_thread_ != std::thread::id()) return main_thread_ == std::this_thread::get_id();
  return is_first_thread();
}

void MainQueue::bind_main_thread() {
  std::lock_guard lock(mu_);
  main_thread_ = std::this_thread::get_id();
}

uint64_t MainQueue::now_ms() const {
  std::lock_guard lock(mu_);
  return fake_now_ms_ ? *fake_now_ms_ : wall_ms();
}

void MainQueue::push(uint64_t due_ms, Task task) {
  {
    std::lock_guard lock(mu_);
    items_.push_back(Item{due_ms, seq_++, std::move(task)});
  }
  cv_.notify_all();
}

// Due time 0 has been reached on any clock and sorts ahead of later due times, even those of tasks
// queued before.
void MainQueue::async(Task task) { push(0, std::move(task)); }

void MainQueue::after(std::chrono::nanoseconds delay, Task task) {
  // Rounded up to whole milliseconds: work never runs early.
  const auto ms = std::chrono::ceil<Ms>(std::max(delay, std::chrono::nanoseconds(0))).count();
  // At clock 1000, a delay of 1.2 ms gives a due time of 1002; a negative delay counts as zero.
  push(now_ms() + static_cast<uint64_t>(ms), std::move(task));
}

namespace {
struct SyncState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};
// Owned by the queued task: releases the waiting caller when the task is gone,
// whether it ran or was dropped by clear().
struct SyncRelease {
  std::shared_ptr<SyncState> state;
  ~SyncRelease() {
    std::lock_guard lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  }
};
}  // namespace

bool MainQueue::run_on_main(Task task, std::optional<std::chrono::milliseconds> limit) {
  // Queueing and waiting here would deadlock, because the waiting thread is the one that has to
  // drive the queue.
  if (is_main_thread()) {
    task();
    return true;
  }
  auto state = std::make_shared<SyncState>();
  auto release = std::make_shared<SyncRelease>();
  release->state = state;
  // Kept apart from done, which is also set when clear() drops the task; the caller then gets
  // false.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  async([release = std::move(release), ran, task = std::move(task)] {
    task();
    ran->store(true);
  });
  std::unique_lock lock(state->mu);
  if (limit)
    state->cv.wait_for(lock, *limit, [&] { return state->done; });
  else
    state->cv.wait(lock, [&] { return state->done; });
  return ran->load();
}

bool MainQueue::sync_for(Task task, std::chrono::milliseconds limit) { return run_on_main(std::move(task), limit); }

void MainQueue::sync(Task task) { (void)run_on_main(std::move(task), std::nullopt); }

std::optional<MainQueue::Task> MainQueue::take_due() {
  std::lock_guard lock(mu_);
  const uint64_t now = fake_now_ms_ ? *fake_now_ms_ : wall_ms();
  auto best = items_.end();
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->due_ms > now) continue;
    // Equal due times fall back to the sequence number, so tasks queued with async run in the
    // order they were queued.
    if (best == items_.end() || std::tie(it->due_ms, it->seq) < std::tie(best->due_ms, best->seq)) best = it;
  }
  if (best == items_.end()) return std::nullopt;
  Task t = std::move(best->task);
  items_.erase(best);
  return t;
}

std::optional<uint64_t> MainQueue::next_due() const {
  std::optional<uint64_t> due;
  for (const auto& it : items_)
    if (!due || it.due_ms < *due) due = it.due_ms;
  return due;
}

size_t MainQueue::pump() {
  size_t ran = 0;
  while (auto t = take_due()) {
    (*t)();
    ++ran;
  }
  return ran;
}

size_t MainQueue::pump_for(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(mu_);
    // The limit is real time even under the fake clock; push() and advance() wake the wait to
    // check again.
    cv_.wait_for(lock, limit, [&] {
      const auto due = next_due();
      return due && *due <= (fake_now_ms_ ? *fake_now_ms_ : wall_ms());
    });
  }
  return pump();
}

size_t MainQueue::run_until_idle(size_t max_tasks) {
  size_t ran = 0;
  while (ran < max_tasks) {
    if (auto t = take_due()) {
      (*t)();
      ++ran;
      continue;
    }
    std::unique_lock lock(mu_);
    const auto due = next_due();
    if (!due) break;
    if (fake_now_ms_) {
      // The maximum keeps the clock from moving back if a task with due time 0 was queued after
      // take_due() looked.
      fake_now_ms_ = std::max(*fake_now_ms_, *due);
    } else {
      const uint64_t now = wall_ms();
      // A push ends this wait early, and the loop then looks again, so a new task need not wait
      // for an older delayed one.
      if (*due > now) cv_.wait_for(lock, Ms(*due - now));
    }
  }
  return ran;
}

size_t MainQueue::pending() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void MainQueue::use_fake_clock(uint64_t start_ms) {
  std::lock_guard lock(mu_);
  fake_now_ms_ = start_ms;
}

void MainQueue::advance(std::chrono::milliseconds by) {
  {
    std::lock_guard lock(mu_);
    if (fake_now_ms_) *fake_now_ms_ += static_cast<uint64_t>(by.count());
  }
  cv_.notify_all();
}

void MainQueue::clear() {
  std::vector<Item> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(items_);
  }
  // Destroyed outside the lock: a dropped sync task releases its caller.
}

}  // namespace sys
