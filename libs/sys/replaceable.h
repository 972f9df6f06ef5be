// A process-wide source behind an interface, with a Linux default that tests may
// swap for a double (there is deliberately no environment switch; the doubles are
// in libs/sys/testing). Also the slot of a module's environment object: the
// operations and figures it asks of the world, real by default, that a test
// replaces for a scope.
#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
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
  // Installs a copy of the slot's current value with `change` applied to it
  // (an environment object of which a test alters a few entries).
  template <class Change, class = std::enable_if_t<std::is_invocable_v<Change&, Interface&>>>
  ScopedSource(Replaceable<Interface>& slot, Change change) : ScopedSource(slot, changed(slot, change)) {}
  ~ScopedSource() { slot_.replace(std::move(previous_)); }
  // Installs a copy of the slot's current value with `change` applied to it;
  // the guard still restores, at its end, what was there before it.
  template <class Change>
  void change(Change change) {
    slot_.replace(changed(slot_, change));
  }
  ScopedSource(const ScopedSource&) = delete;
  ScopedSource& operator=(const ScopedSource&) = delete;

 private:
  template <class Change>
  static std::shared_ptr<Interface> changed(Replaceable<Interface>& slot, Change& change) {
    auto next = std::make_shared<Interface>(*slot.get());
    change(*next);
    return next;
  }
  Replaceable<Interface>& slot_;
  std::shared_ptr<Interface> previous_;
};

}  // namespace sys
