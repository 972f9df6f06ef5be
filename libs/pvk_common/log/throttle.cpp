/*
 * Decides whether a repeating message is logged now or only counted, and adds the count to the
 * line that is finally emitted.
 */
#include "libs/pvk_common/log/throttle.h"

#include <memory>

namespace pvk_common::log {

MonotonicClock::time_point monotonic_now() {
  if (const auto env = throttle_env().get(); env->now) return env->now();
  return MonotonicClock::now();
}

sys::Replaceable<ThrottleEnv>& throttle_env() {
  static sys::Replaceable<ThrottleEnv> slot(std::make_shared<ThrottleEnv>());
  return slot;
}

LogThrottle::Decision LogThrottle::should_log() {
  std::lock_guard lock(mu_);
  // Counted before the decision, so the total includes this call: with a 5 s interval, calls at 0,
  // 1, 4 and 5 s emit 1 at the first and 3 at the last.
  ++count_;
  const MonotonicClock::time_point now = now_ ? now_() : monotonic_now();
  if (last_emitted_) {
    // A clock reading earlier than the last line counts as no time elapsed.
    MonotonicClock::duration elapsed = now > *last_emitted_ ? now - *last_emitted_ : MonotonicClock::duration::zero();
    if (elapsed < interval_) return {false, 0};
  }
  last_emitted_ = now;
  uint64_t n = count_;
  count_ = 0;
  return {true, n};
}

std::string with_occurrences(std::string message, uint64_t occurrences) {
  if (occurrences >= 2) fmt::format_to(std::back_inserter(message), " (x{})", occurrences);
  return message;
}

}  // namespace pvk_common::log
