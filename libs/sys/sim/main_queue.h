// The main dispatch queue and the main thread's run loop.
//
// Work queued here runs on the process's main thread, and only while that thread
// drives the queue (pump, pump_for, run_until_idle), as on the real system where
// main-queue work waits for the main thread's run loop. Delays are measured on
// the queue's clock, which tests may replace by a fake one they move by hand, so
// timed chains of work run deterministically.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace sys {

class MainQueue {
 public:
  using Task = std::function<void()>;

  static MainQueue& instance();

  // The process's first thread, unless bind_main_thread named another.
  bool is_main_thread() const;

  // Queues `task` to run on the main thread; returns at once.
  void async(Task task);
  // Queues `task` to run on the main thread once `delay` has passed on the queue's clock.
  void after(std::chrono::nanoseconds delay, Task task);
  // Runs `task` on the main thread and returns when it has run: inline when the
  // caller is the main thread.
  void sync(Task task);
  // Like sync, but stops waiting after `limit`; true when the task has run. A
  // task not run in time stays queued and may still run later.
  bool sync_for(Task task, std::chrono::milliseconds limit);

  // The queue's clock: milliseconds of absolute time (the wall clock, or the
  // fake clock of a test).
  uint64_t now_ms() const;

  // --- Driving the queue (main thread) ---
  // Runs every task that is due now, also those queued by the tasks it runs;
  // returns how many ran.
  size_t pump();
  // Waits up to `limit` for a task to fall due, then pumps.
  size_t pump_for(std::chrono::milliseconds limit);
  // Runs until nothing is queued. With the fake clock the clock jumps to each
  // delayed task in turn; with the real clock delayed tasks are waited for.
  // Stops after `max_tasks` tasks.
  size_t run_until_idle(size_t max_tasks = 100000);
  // Tasks queued and not yet run, delayed ones included.
  size_t pending() const;

  // --- Test steering ---
  // Replaces the clock by a fake one that starts at `start_ms` and moves only
  // through advance() (or run_until_idle).
  void use_fake_clock(uint64_t start_ms);
  void advance(std::chrono::milliseconds by);
  // The calling thread becomes the main thread.
  void bind_main_thread();
  // Drops every queued task (tasks waited for by sync are dropped too and their
  // callers released).
  void clear();

 private:
  struct Item {
    uint64_t due_ms;
    uint64_t seq;
    Task task;
  };
  MainQueue();
  void push(uint64_t due_ms, Task task);
  bool run_on_main(Task task, std::optional<std::chrono::milliseconds> limit);
  std::optional<Task> take_due();
  std::optional<uint64_t> next_due() const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> items_;  // unordered; small
  uint64_t seq_ = 0;
  std::optional<uint64_t> fake_now_ms_;
  std::thread::id main_thread_;
};

}  // namespace sys
