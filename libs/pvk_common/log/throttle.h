// Throttled logging for call sites that may repeat a message many times a second:
// one line per quiet interval, carrying how many occurrences it stands for.
//
//   QX_WARN_THROTTLED(30, "pvk_common::config", "Failed to read config2; skipping save: {}", err);
//
// logs the first occurrence at once and afterwards the first occurrence after
// each 30 s interval; a line standing for n >= 2 occurrences ends in " (xn)".
// Each call site has its own throttle.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "libs/pvk_common/log/log.h"
#include "libs/sys/replaceable.h"

namespace pvk_common::log {

using MonotonicClock = std::chrono::steady_clock;
using MonotonicNow = MonotonicClock::time_point (*)();

class LogThrottle {
 public:
  struct Decision {
    bool emit;
    uint64_t occurrences;  // meaningful only when emit is true
  };

  // `now` replaces the monotonic clock (tests); when null, the process's
  // throttle clock (monotonic_now) is used.
  explicit LogThrottle(std::chrono::seconds interval, MonotonicNow now = nullptr) : interval_(interval), now_(now) {}

  Decision should_log();

 private:
  std::mutex mu_;
  uint64_t count_ = 0;
  std::optional<MonotonicClock::time_point> last_emitted_;
  const MonotonicClock::duration interval_;
  const MonotonicNow now_;
};

// The clock of every throttle built without its own: steady_clock unless a test
// has replaced it through throttle_env().
MonotonicClock::time_point monotonic_now();

// What the throttles take from the process; tests replace it through
// throttle_env().
struct ThrottleEnv {
  MonotonicNow now = nullptr;  // unset: steady_clock
};
sys::Replaceable<ThrottleEnv>& throttle_env();

// The message of an emitted throttled line: " (xN)" appended when N >= 2.
std::string with_occurrences(std::string message, uint64_t occurrences);

}  // namespace pvk_common::log

#define QX_LOG_THROTTLED(level, interval_s, target, ...)                                              \
  do {                                                                                             \
    static ::pvk_common::log::LogThrottle qx_throttle_site_{std::chrono::seconds(interval_s)};        \
    const auto qx_throttle_decision_ = qx_throttle_site_.should_log();                             \
    if (qx_throttle_decision_.emit && ::pvk_common::log::enabled(level, target))                   \
      ::pvk_common::log::write(level, target, ::pvk_common::log::relative_source(__FILE__),         \
                               __LINE__,                                                           \
                               ::pvk_common::log::with_occurrences(                                \
                                   fmt::format(__VA_ARGS__), qx_throttle_decision_.occurrences));  \
  } while (0)
#define QX_ERROR_THROTTLED(interval_s, target, ...) \
  QX_LOG_THROTTLED(::pvk_common::log::Level::Error, interval_s, target, __VA_ARGS__)
#define QX_WARN_THROTTLED(interval_s, target, ...) \
  QX_LOG_THROTTLED(::pvk_common::log::Level::Warn, interval_s, target, __VA_ARGS__)
#define QX_INFO_THROTTLED(interval_s, target, ...) \
  QX_LOG_THROTTLED(::pvk_common::log::Level::Info, interval_s, target, __VA_ARGS__)
#define QX_DEBUG_THROTTLED(interval_s, target, ...) \
  QX_LOG_THROTTLED(::pvk_common::log::Level::Debug, interval_s, target, __VA_ARGS__)
