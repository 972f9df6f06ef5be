// The macOS service start: the user name, then the protected IPC server on the
// calling (main) thread for as long as it lives.
#include "service/service_start.h"

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>

#include "libs/pvk_common/log/log.h"
#include "src/common/nat_type.h"
#include "src/common/username.h"
#include "src/ipc/service/client_queries.h"
#include "src/ipc/service/handler.h"
#include "src/ipc/endpoint/server.h"

namespace libquendrix::platform::macos {

namespace {
constexpr const char* kTarget = "libquendrix::platform::macos";

// Every connection costs a descriptor: serve as many as the hard limit allows.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t was = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    QX_WARN(kTarget, "Failed to raise the descriptor limit from {}: {}", was, pvk_common::Error::from_errno(errno));
  }
}
}  // namespace

void run_service() {
  raise_descriptor_limit();
  if (pvk_common::log::enabled(pvk_common::log::Level::Info, kTarget))
    QX_INFO(kTarget, "Username: {}", common::username());
  // The NAT test takes the proxy and WebSocket settings from the session server first.
  common::set_nat_settings_refresher([] {
    boost::asio::io_context io(1);
    boost::asio::co_spawn(io, ipc::get_socks_ws_async(), boost::asio::detached);
    io.run();
  });
  // The automatic-update thread is not built yet; the service runs without it.
  pvk_common::Error err = ipc::serve("_service", [](ipc::Connection conn, std::string postfix) {
    return ipc::serve_connection(std::move(conn), std::move(postfix));
  });
  QX_ERROR(kTarget, "Failed to start ipc_service: {}", err.message());
}

}  // namespace libquendrix::platform::macos
