#include "libs/pvk_common/webrtc/io_runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "libs/pvk_common/base/blocking.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/named_pool.h"
#include "libs/sys/thread_name.h"

namespace pvk_common::webrtc {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "pvk_common::webrtc";
constexpr int kWorkers = 2;
}  // namespace

struct IoRuntime::Impl {
  // Shared with every worker: a worker that is detached below still runs the
  // context until its run() returns, so the context outlives the runtime then.
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(kWorkers);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(*io)};
  std::vector<std::thread> threads;

  void stop() {
    work.reset();
    io->stop();
    for (auto& t : threads) {
      // The last owner may be a task on a worker: that worker ends by itself,
      // holding the context until it does.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
    threads.clear();
  }
};

IoRuntime::IoRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

IoRuntime::~IoRuntime() { impl_->stop(); }

Result<std::shared_ptr<IoRuntime>> IoRuntime::build() {
  auto impl = std::make_unique<Impl>();
  try {
    for (int i = 0; i < kWorkers; ++i) {
      impl->threads.emplace_back([io = impl->io] {
        sys::set_current_thread_name("webrtc-io");
        pvk_common::NonBlockingScope non_blocking("webrtc-io");
        io->run();
      });
    }
  } catch (const std::system_error& e) {
    impl->stop();
    return Error::from_errno(e.code().value());
  }
  return std::shared_ptr<IoRuntime>(new IoRuntime(std::move(impl)));
}

asio::any_io_executor IoRuntime::executor() const { return impl_->io->get_executor(); }

std::shared_ptr<IoRuntime> IoRuntimeCell::get() {
  std::call_once(once_, [this] {
    auto built = builder_();
    if (built) {
      runtime_ = std::move(*built);
    } else {
      QX_ERROR(kTarget, "failed to build the WebRTC I/O runtime: {}", built.error());
    }
  });
  return runtime_;
}

namespace {

// The process's own cell lives as long as the process: its workers are never
// stopped, not even by static destruction at exit.
IoRuntimeCell& process_cell() {
  static IoRuntimeCell* cell = new IoRuntimeCell();
  return *cell;
}

}  // namespace

std::shared_ptr<IoRuntime> io_runtime() {
  if (const auto env = io_runtime_env().get(); env->cell) return env->cell->get();
  return process_cell().get();
}

pvk_common::WorkerPool& setup_pool() {
  static auto* pool = new pvk_common::WorkerPool("webrtc-setup", 4);
  return *pool;
}

sys::Replaceable<IoRuntimeEnv>& io_runtime_env() {
  static sys::Replaceable<IoRuntimeEnv> slot(std::make_shared<IoRuntimeEnv>());
  return slot;
}

}  // namespace pvk_common::webrtc
