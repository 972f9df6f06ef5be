/*
 * Supplies the timeout error and computes deadlines on the steady clock, testing for overflow
 * before anything is added.
 */
#include "libs/pvk_common/deadline.h"

namespace pvk_common {

using Clock = std::chrono::steady_clock;

Error deadline_elapsed() { return Error::io(IoKind::TimedOut, "deadline has elapsed"); }

Clock::time_point deadline_after(Clock::time_point now, uint64_t timeout_ms) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  constexpr auto kFallback = seconds(946'080'000);
  // Whole seconds and the remaining nanoseconds, added without overflowing.
  const int64_t max_ns = Clock::duration::max().count();
  const int64_t now_ns = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  const uint64_t secs = timeout_ms / 1000;
  // 1500 ms splits into 1 s and 500,000,000 ns.
  const int64_t sub_ns = int64_t(timeout_ms % 1000) * 1'000'000;
  const int64_t room = max_ns - now_ns;  // now is never negative on this clock
  // The order of the tests matters: a negative room must be caught before the unsigned cast, and
  // secs must be bounded by the room before it is multiplied, or the product itself could
  // overflow.
  if (room < 0 || secs > uint64_t(room / 1'000'000'000) ||
      int64_t(secs) * 1'000'000'000 > room - sub_ns) {
    return now + std::chrono::duration_cast<Clock::duration>(kFallback);
  }
  return now + std::chrono::duration_cast<Clock::duration>(nanoseconds(int64_t(secs) * 1'000'000'000 + sub_ns));
}

}  // namespace pvk_common
