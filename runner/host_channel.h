// The host method channel "org.quendrix.quendrix/host": the runner's native
// services for the interface (appearance, quitting, microphone permission, the
// cursor nudge, the relative mouse mode, the full-screen work-area size).
#pragma once

#include <memory>

#include "libs/sys/sim/ui_toolkit.h"

namespace runner {

inline constexpr const char* kHostChannelName = "org.quendrix.quendrix/host";

class MainFlutterWindow;

// Creates the channel on `registrar`'s messenger and sets its handler, which
// keeps the registrar, the main window and the channel.
void install_host_channel(const std::shared_ptr<MainFlutterWindow>& window,
                          const std::shared_ptr<sys::ui::Registrar>& registrar);

}  // namespace runner
