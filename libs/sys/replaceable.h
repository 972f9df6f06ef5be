// A process-wide source behind an interface, with a Linux default that tests may
// swap for a double (there is deliberately no environment switch), and the failure
// plan the doubles share.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace sys {

template <class Interface>
class Replaceable {
 public:
  explicit Replaceable(std::shared_ptr<Interface> initial) : current_(std::move(initial)) {}
  std::shared_ptr<Interface> get() const {
    std::lock_guard lock(mu_);
    return current_;
  }
  // Installs `next` and returns the previous source.
  std::shared_ptr<Interface> replace(std::shared_ptr<Interface> next) {
    std::lock_guard lock(mu_);
    std::swap(current_, next);
    return next;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Interface> current_;
};

// Installs a source for the guard's lifetime (tests).
template <class Interface>
class ScopedSource {
 public:
  ScopedSource(Replaceable<Interface>& slot, std::shared_ptr<Interface> source)
      : slot_(slot), previous_(slot.replace(std::move(source))) {}
  ~ScopedSource() { slot_.replace(std::move(previous_)); }
  ScopedSource(const ScopedSource&) = delete;
  ScopedSource& operator=(const ScopedSource&) = delete;

 private:
  Replaceable<Interface>& slot_;
  std::shared_ptr<Interface> previous_;
};

// When a test double fails: never, on its first k calls, or always.
class FailPlan {
 public:
  static FailPlan never() { return FailPlan(0); }
  static FailPlan first(int k) { return FailPlan(k); }
  static FailPlan always() { return FailPlan(-1); }
  FailPlan(const FailPlan& o) : k_(o.k_), calls_(o.calls_.load()) {}
  FailPlan& operator=(const FailPlan& o) {
    k_ = o.k_;
    calls_ = o.calls_.load();
    return *this;
  }

  // Counts a call; true when this call is to fail.
  bool fail_now() {
    int n = calls_.fetch_add(1);
    return k_ < 0 || n < k_;
  }
  int calls() const { return calls_.load(); }

 private:
  explicit FailPlan(int k) : k_(k) {}
  int k_;
  std::atomic<int> calls_{0};
};

}  // namespace sys
