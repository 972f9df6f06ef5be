// The start of the service proper, after the logger is set up.
#pragma once

namespace libquendrix::platform::macos {

// Logs the user name and runs the protected IPC server "_service" on the calling
// thread; returns only when the server has failed (the failure is logged).
void run_service();

}  // namespace libquendrix::platform::macos
