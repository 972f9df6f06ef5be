// Events for the graphical interface: a text posted on a named channel to the
// sink registered for it. The service registers none, so its events are dropped.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace libquendrix::flutter {

// Posts a text to the interface; true when the post succeeded.
using EventSink = std::function<bool(const std::string& text)>;

// Registers (or, with an empty sink, removes) the sink of a channel.
void set_interface_event_sink(const std::string& channel, EventSink sink);

// The sink's answer, or nullopt when no sink is registered (the text dropped).
std::optional<bool> push_interface_event(std::string_view channel, std::string_view text);

}  // namespace libquendrix::flutter
