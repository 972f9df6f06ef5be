// The logging facade. Every module logs through these macros with its module
// path as the target ("pvk_common::config", "libquendrix::ipc", ...):
//
//   QX_WARN("libquendrix::ipc", "Rejected ... peer_uid={}", uid);
//
// Records go to the process-wide logger that init_log installs (config/logger.h);
// before that, and in processes that never install one, they are dropped unless a
// test has installed a capture.
#pragma once

#include <fmt/core.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pvk_common::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Record {
  Level level;
  std::string_view target;
  const char* file;  // may be null
  int line;          // 0 when unknown
  std::string_view message;
};

// A destination of records. `enabled` is asked before the message is formatted.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
  // The most verbose level `enabled` can accept for any target; records above it
  // are rejected before the sink is asked.
  virtual Level max_level() const { return Level::Trace; }
  // Returns once every record written so far has reached its destination.
  virtual void flush() {}
};

// Installs the process-wide sink; fails (returns false) when one is installed already.
// The sink stays installed, and alive, for the rest of the process.
bool install(std::shared_ptr<Sink> sink);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, const char* file, int line, std::string_view message);
// Flushes the installed sink (before the process ends without unwinding).
void flush();

// Collects every record while alive, whatever the installed sink says (tests only).
class Capture {
 public:
  struct Line {
    Level level;
    std::string target;
    std::string message;
  };
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Line> lines() const;
  // Messages of records at `level` (all levels when Off) containing `needle`.
  std::vector<std::string> find(std::string_view needle, Level level = Level::Off) const;
  void add(Line line);

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// The source file of a call site relative to the repository root (as
// "libs/pvk_common/config/store.cpp"), worked out at compile time from where this
// header itself sits; a path outside the tree stays as the compiler gave it.
namespace detail {
inline constexpr std::string_view kThisHeader = __FILE__;
inline constexpr std::string_view kThisHeaderInTree = "libs/pvk_common/log/log.h";
consteval std::string_view source_root() {
  if (kThisHeader.size() < kThisHeaderInTree.size() ||
      kThisHeader.substr(kThisHeader.size() - kThisHeaderInTree.size()) != kThisHeaderInTree)
    return {};
  return kThisHeader.substr(0, kThisHeader.size() - kThisHeaderInTree.size());
}
}  // namespace detail

consteval const char* relative_source(const char* file) {
  constexpr std::string_view root = detail::source_root();
  std::string_view f(file);
  if (root.empty() || f.size() <= root.size() || f.substr(0, root.size()) != root) return file;
  return file + root.size();
}

}  // namespace pvk_common::log

#define QX_LOG(level, target, ...)                                                                         \
  do {                                                                                                     \
    if (::pvk_common::log::enabled(level, target))                                                         \
      ::pvk_common::log::write(level, target, ::pvk_common::log::relative_source(__FILE__), __LINE__,       \
                               fmt::format(__VA_ARGS__));                                                  \
  } while (0)
#define QX_ERROR(target, ...) QX_LOG(::pvk_common::log::Level::Error, target, __VA_ARGS__)
#define QX_WARN(target, ...) QX_LOG(::pvk_common::log::Level::Warn, target, __VA_ARGS__)
#define QX_INFO(target, ...) QX_LOG(::pvk_common::log::Level::Info, target, __VA_ARGS__)
#define QX_DEBUG(target, ...) QX_LOG(::pvk_common::log::Level::Debug, target, __VA_ARGS__)
#define QX_TRACE(target, ...) QX_LOG(::pvk_common::log::Level::Trace, target, __VA_ARGS__)
