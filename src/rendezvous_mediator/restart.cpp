/*
 * Turns a restart request into two flags that stay set and a generation counter that threads can
 * block on. The flags are stored before the counter moves, so a waiter released by the new
 * generation comes after both stores.
 */
#include "src/rendezvous_mediator/restart.h"

#include <condition_variable>
#include <mutex>

#include "libs/pvk_common/log/log.h"

namespace libquendrix::rendezvous_mediator {

namespace {

struct Notify {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t generation = 0;
};

Notify& notify() {
  static Notify n;
  return n;
}

}  // namespace

std::atomic<bool>& restart_flag_first() {
  static std::atomic<bool> f{false};
  return f;
}

std::atomic<bool>& restart_flag_second() {
  static std::atomic<bool> f{false};
  return f;
}

uint64_t restart_generation() {
  auto& n = notify();
  std::lock_guard lock(n.mu);
  return n.generation;
}

void wait_for_restart_after(uint64_t generation) {
  auto& n = notify();
  std::unique_lock lock(n.mu);
  // Covers a request raised before the wait began: with 3 passed in and the counter at 4, this
  // returns at once.
  n.cv.wait(lock, [&] { return n.generation != generation; });
}

void request_restart() {
  restart_flag_first().store(true);
  restart_flag_second().store(true);
  {
    auto& n = notify();
    std::lock_guard lock(n.mu);
    ++n.generation;
  }
  notify().cv.notify_all();
  QX_INFO("libquendrix::rendezvous_mediator", "server restart");
}

}  // namespace libquendrix::rendezvous_mediator
