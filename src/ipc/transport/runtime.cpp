#include "src/ipc/transport/runtime.h"

#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/query.hpp>

#include <cstdlib>
#include <thread>

#include "libs/pvk_common/base/blocking.h"
#include "libs/pvk_common/log/log.h"

namespace libquendrix::ipc {

// Registered with the runtime's io_context, so that any executor of that
// io_context leads back to the runtime.
class Runtime::Link : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  // (use_service needs the one-argument form; only the runtime's own, with
  // itself as the argument, is ever made.)
  explicit Link(boost::asio::execution_context& ctx, Runtime* rt = nullptr) : service(ctx), runtime(rt) {}
  Runtime* const runtime;

 private:
  void shutdown() override {}
};

namespace {
// As many workers as Asio's own pool would start: twice the processors.
size_t blocking_limit() {
  const unsigned processors = std::thread::hardware_concurrency();
  return processors == 0 ? 2 : 2 * size_t(processors);
}
}  // namespace

Runtime::Runtime() : pool_("ipc-blocking", &blocking_limit) { boost::asio::make_service<Link>(io_, this); }

Runtime::~Runtime() {
  // Blocking work runs to its end; its completions land on the stopped
  // io_context and are dropped with it.
  pool_.join();
}

pvk_common::WorkerPool& Runtime::blocking_pool_of(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context_as<boost::asio::execution_context&>);
  if (!boost::asio::has_service<Link>(ctx)) {
    QX_ERROR("libquendrix::ipc", "blocking work handed over from an io_context that no runtime owns");
    std::abort();
  }
  return boost::asio::use_service<Link>(ctx).runtime->pool_;
}

void Runtime::run() {
  // Every task of the runtime shares this thread: blocking work goes to the pool.
  pvk_common::NonBlockingScope non_blocking("IPC runtime");
  io_.restart();
  io_.run();
}

}  // namespace libquendrix::ipc
