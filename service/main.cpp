// The privileged background service. launchd starts it as root with no
// arguments; the update script runs it once more with "--write-plists".
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/config/logger.h"
#include "libs/pvk_common/webrtc/carrier.h"
#include "libs/pvk_common/plugin.h"
#include "libs/pvk_common/webrtc/module_stack.h"
#include "libs/sys/thread_name.h"
#include "service/service_start.h"
#include "src/common/custom_client.h"
#include "src/platform/macos/plists.h"
#include "src/pvks_http/transport.h"

namespace {

// Standard streams that are not open are opened on /dev/null, so that nothing
// the service opens later takes descriptor 0, 1 or 2 by accident.
void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      int opened = open("/dev/null", O_RDWR);
      if (opened < 0) std::abort();
      if (opened != fd) {
        if (dup2(opened, fd) < 0) std::abort();
        close(opened);
      }
    }
  }
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) std::abort();
  sys::set_current_thread_name("main");
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();

  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (!pvk_common::is_valid_utf8(arg)) std::abort();
    args.push_back(std::move(arg));
  }

  // Before anything derives a name or a path: the file may rename the application.
  libquendrix::common::load_custom_client_config();

  if (args.size() >= 2 && args[1] == "--write-plists") {
    // A refused application name must not leave definitions under the built-in one.
    auto rejected = libquendrix::common::rejected_app_name();
    pvk_common::Status st = rejected ? pvk_common::Status(*rejected) : libquendrix::platform::macos::write_plists();
    if (!st) {
      std::fprintf(stderr, "Failed to write plists: %s\n", st.error().message().c_str());
      return 1;
    }
    return 0;
  }

  // The hardware-codec self-check's child: this platform has no hardware check,
  // and the child must never become a second service (IPC server, updates).
  if (args.size() >= 2 && args[1] == "--check-hwcodec-config") return 0;

  pvk_common::config::init_log(false, "service");
  // "webrtc://" targets of the socket client run on our WebRTC stack, in a
  // module that is loaded (with libnice, GLib and usrsctp) only when the first
  // one is opened: from the bundle's PlugIns folder, or from beside the program
  // in the build tree.
  pvk_common::webrtc::set_stack(pvk_common::webrtc::make_module_stack(pvk_common::plugin::candidates(QX_WEBRTC_MODULE)));
  // Every HTTP request runs on libcurl, in a module loaded (with libcurl and
  // its libraries) only when the first request is made.
  libquendrix::pvks_http::http_client::set_transport(
      libquendrix::pvks_http::http_client::make_module_transport(pvk_common::plugin::candidates(QX_HTTP_MODULE)));
  pvk_common::webrtc::install();
  libquendrix::platform::macos::run_service();
  std::fflush(stdout);
  return 0;
}
