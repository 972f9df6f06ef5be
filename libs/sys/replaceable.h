// A process-wide source behind an interface, with a Linux default that tests may
// swap for a double (there is deliberately no environment switch; the doubles are
// in libs/sys/testing).
#pragma once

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

}  // namespace sys
