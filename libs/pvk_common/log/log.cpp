#include "libs/pvk_common/log/log.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace pvk_common::log {

namespace {

std::mutex g_mu;
std::shared_ptr<Sink> g_sink;            // guarded by g_mu; set once
std::vector<Capture*> g_captures;        // guarded by g_mu
std::atomic<bool> g_any{false};          // a sink or a capture exists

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

bool install(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_mu);
  if (g_sink) return false;
  g_sink = std::move(sink);
  g_any = true;
  return true;
}

bool enabled(Level level, std::string_view target) {
  if (!g_any.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(g_mu);
  if (!g_captures.empty()) return true;
  return g_sink && g_sink->enabled(level, target);
}

void write(Level level, std::string_view target, const char* file, int line, std::string_view message) {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(g_mu);
    for (Capture* c : g_captures) c->add({level, std::string(target), std::string(message)});
    sink = g_sink;
  }
  if (sink && sink->enabled(level, target)) sink->write(Record{level, target, file, line, message});
}

Capture::Capture() {
  std::lock_guard lock(g_mu);
  g_captures.push_back(this);
  g_any = true;
}

Capture::~Capture() {
  std::lock_guard lock(g_mu);
  g_captures.erase(std::remove(g_captures.begin(), g_captures.end(), this), g_captures.end());
  g_any = g_sink != nullptr || !g_captures.empty();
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
  for (const auto& l : lines())
    if ((level == Level::Off || l.level == level) && l.message.find(needle) != std::string::npos)
      out.push_back(l.message);
  return out;
}

}  // namespace pvk_common::log
