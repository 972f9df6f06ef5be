/*
 * Holds the process-wide sink and the list of live captures, and hands records to both. The
 * logging macros ask enabled() first, and format the message and call write() only if it says yes.
 * Both functions read atomics, so without a capture they take no lock here; changes to the sink or
 * the captures are made under g_mu.
 */
#include "libs/pvk_common/log/log.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace pvk_common::log {

namespace {

std::mutex g_mu;
std::shared_ptr<Sink> g_sink;            // guarded by g_mu; set once, never reset
std::vector<Capture*> g_captures;        // guarded by g_mu
// Lock-free view of the state above for the per-record checks: the sink is set
// once and never removed, so its raw pointer stays valid for the process's life.
std::atomic<Sink*> g_sink_raw{nullptr};
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
std::atomic<int> g_capture_count{0};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

void flush() {
  if (Sink* sink = g_sink_raw.load(std::memory_order_acquire)) sink->flush();
}

bool install(std::shared_ptr<Sink> sink) {
  if (!sink) return false;
  std::lock_guard lock(g_mu);
  if (g_sink) return false;
  g_sink = std::move(sink);
  g_max_level.store(static_cast<int>(g_sink->max_level()), std::memory_order_relaxed);
  // Stored last, with release: a thread whose acquire load sees the pointer also sees the finished
  // sink and the level stored before it.
  g_sink_raw.store(g_sink.get(), std::memory_order_release);
  return true;
}

bool enabled(Level level, std::string_view target) {
  // A capture takes every record, so the sink's limits must not keep the message from being
  // formatted.
  if (g_capture_count.load(std::memory_order_relaxed) > 0) return true;
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  Sink* sink = g_sink_raw.load(std::memory_order_acquire);
  return sink && sink->enabled(level, target);
}

void write(Level level, std::string_view target, const char* file, int line, std::string_view message) {
  if (g_capture_count.load(std::memory_order_relaxed) > 0) {
    std::lock_guard lock(g_mu);
    for (Capture* c : g_captures) c->add({level, std::string(target), std::string(message)});
  }
  Sink* sink = g_sink_raw.load(std::memory_order_acquire);
  // enabled() may have said yes only because of a capture, so the sink's own limits are checked
  // again.
  if (sink && static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed) &&
      sink->enabled(level, target))
    sink->write(Record{level, target, file, line, message});
}

Capture::Capture() {
  std::lock_guard lock(g_mu);
  g_captures.push_back(this);
  g_capture_count.fetch_add(1, std::memory_order_relaxed);
}

Capture::~Capture() {
  // Taking g_mu waits for a write() that is still adding to this capture, so none uses its pointer
  // afterwards.
  std::lock_guard lock(g_mu);
  g_captures.erase(std::remove(g_captures.begin(), g_captures.end(), this), g_captures.end());
  g_capture_count.fetch_sub(1, std::memory_order_relaxed);
}

void Capture::add(Line line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

std::vector<Capture::Line> Capture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> Capture::find(std::string_view needle, Level level) const {
  std::vector<std::string> out;
  // lines() returns a copy, so mu_ is not held during the search.
  for (const auto& l : lines())
    if ((level == Level::Off || l.level == level) && l.message.find(needle) != std::string::npos)
      out.push_back(l.message);
  return out;
}

}  // namespace pvk_common::log
