// The macOS service start: the user name, then the protected IPC server on the
// calling (main) thread for as long as it lives, and the automatic-update
// thread shortly after that server listens.
#include "service/service_start.h"

#include <pthread.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <chrono>
#include <memory>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/identity.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/plugin.h"
#include "src/common/nat_type.h"
#include "src/common/username.h"
#include "src/ipc/service/client_queries.h"
#include "src/ipc/service/handler.h"
#include "src/ipc/endpoint/server.h"
#include "src/ipc/transport/runtime.h"
#include "libs/sys/thread_name.h"
#include "src/updater/scheduler.h"
#include "libs/pvk_common/log/detached.h"

namespace libquendrix::platform::macos {

namespace {
constexpr const char* kTarget = "libquendrix::platform::macos";

// How long after the channel listens the update thread starts: the clients
// that connect as the service starts are served first, without a thread
// start (its stack, its allocator arena) on the way to their answers.
constexpr auto kUpdateThreadDelay = std::chrono::seconds(1);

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
// The automatic-update thread: detached, with a 2 MiB stack, for the life of
// the process. Without it the service runs on, only without automatic updates.
void start_update_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = ::pthread_create(
      &thread, &attr,
      [](void*) -> void* {
        sys::set_current_thread_name("quendrix-auto-update");
        updater::run_scheduler(updater::SchedulerEnv::production());
      },
      nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    QX_ERROR("libquendrix::updater", "[root-update] Failed to start scheduler thread: {}",
             pvk_common::Error::from_errno(rc));
}

// The modules the service loads on first use are checked at start, so that a
// missing or damaged one is in the log from the start.
void check_modules() {
  for (const auto& [file, what] : {std::pair{QX_WEBRTC_MODULE, "WebRTC"}, std::pair{QX_HTTP_MODULE, "HTTP"}}) {
    if (auto st = pvk_common::plugin::check_present(pvk_common::plugin::candidates(file), what); !st)
      QX_ERROR(kTarget, "{}", st.error().message());
  }
}

// Runs `work` on the blocking pool, off the IPC thread, `delay` from now.
void after(const boost::asio::any_io_executor& ex, std::chrono::milliseconds delay, void (*work)()) {
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, delay);
  timer->async_wait([timer, ex, work](const boost::system::error_code& ec) {
    if (!ec) ipc::Runtime::blocking_pool_of(ex).post(work);
  });
}

}  // namespace

void run_service() {
  raise_descriptor_limit();
  if (pvk_common::log::enabled(pvk_common::log::Level::Info, kTarget))
    QX_INFO(kTarget, "Username: {}", common::username());
  // The NAT test takes the proxy and WebSocket settings from the session server first.
  common::set_nat_settings_refresher([] {
    boost::asio::io_context io(1);
    boost::asio::co_spawn(io, ipc::get_socks_ws_async(), pvk_common::log::Detached{});
    io.run();
  });
  // The machine identifier keys the stored secrets; its start-up retry sleeps,
  // so it runs here rather than on the IPC thread's first use.
  pvk_common::prepare_machine_id();
  // Once the channel listens: the blocking pool's first worker reads the
  // records into memory and checks that the modules are in place (a missing
  // one is logged now, not found at the first update or WebRTC connection);
  // the update thread, whose first round waits for sessions anyway, is started
  // a little later by a worker, off the IPC thread.
  pvk_common::Error err = ipc::serve(
      "_service",
      [](ipc::Connection conn, std::string postfix) {
        return ipc::serve_connection(std::move(conn), std::move(postfix));
      },
      [](const boost::asio::any_io_executor& ex) {
        ipc::Runtime::blocking_pool_of(ex).start([] {
          pvk_common::config::load_records();
          check_modules();
        });
        after(ex, kUpdateThreadDelay, start_update_thread);
      });
  QX_ERROR(kTarget, "Failed to start ipc_service: {}", err.message());
}

}  // namespace libquendrix::platform::macos
