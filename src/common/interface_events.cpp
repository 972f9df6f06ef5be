/*
 * Keeps one process-wide table of sinks by channel name. Registration locks it exclusively and
 * posting locks it shared, so several posts can run at once.
 */
#include "src/common/interface_events.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace libquendrix::flutter {

namespace {
struct Sinks {
  std::shared_mutex mu;
  std::map<std::string, EventSink, std::less<>> map;
};
Sinks& sinks() {
  static Sinks s;
  return s;
}
}  // namespace

void set_interface_event_sink(const std::string& channel, EventSink sink) {
  std::unique_lock lock(sinks().mu);
  if (sink) sinks().map.insert_or_assign(channel, std::move(sink));
  else sinks().map.erase(channel);
}

std::optional<bool> push_interface_event(std::string_view channel, std::string_view text) {
  std::shared_lock lock(sinks().mu);
  auto it = sinks().map.find(channel);
  if (it == sinks().map.end()) return std::nullopt;
  // The sink runs with the shared lock held, so it must not register or remove sinks itself.
  return it->second(std::string(text));
}

}  // namespace libquendrix::flutter
