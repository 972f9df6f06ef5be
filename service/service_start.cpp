// The macOS service start: the user name, then the protected IPC server on the
// calling (main) thread for as long as it lives.
#include "service/service_start.h"

#include "libs/pvk_common/log/log.h"
#include "src/common/username.h"
#include "src/ipc/handler.h"
#include "src/ipc/server.h"

namespace libquendrix::platform::macos {

namespace {
constexpr const char* kTarget = "libquendrix::platform::macos";
}  // namespace

void run_service() {
  if (pvk_common::log::enabled(pvk_common::log::Level::Info, kTarget))
    QX_INFO(kTarget, "Username: {}", common::username());
  // The automatic-update thread is not built yet; the service runs without it.
  pvk_common::Error err = ipc::serve("_service", [](ipc::Connection conn, std::string postfix) {
    return ipc::serve_connection(std::move(conn), std::move(postfix));
  });
  QX_ERROR(kTarget, "Failed to start ipc_service: {}", err.message());
}

}  // namespace libquendrix::platform::macos
