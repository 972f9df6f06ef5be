// The WebRTC I/O runtime: one io_context run by two worker threads named
// "webrtc-io", on which every set-up, every handler of the WebRTC stack and
// every background close runs. Built at most once per process, on first use,
// and never shut down; when the build fails the process goes on without WebRTC.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <mutex>

#include "libs/pvk_common/base/error.h"
#include "libs/sys/replaceable.h"

namespace boost::asio {
class io_context;
}

namespace pvk_common {
class WorkerPool;
}

namespace pvk_common::webrtc {

class IoRuntime {
 public:
  // Starts the two worker threads; fails with the system error when a thread
  // cannot be started (threads already started are stopped again).
  static Result<std::shared_ptr<IoRuntime>> build();
  ~IoRuntime();  // stops and joins the workers (only runtimes of tests end)
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  boost::asio::any_io_executor executor() const;

 private:
  struct Impl;
  explicit IoRuntime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A runtime built at most once: the first callers wait for one build, whose
// result every later call returns. A failed build is logged once and never
// retried.
class IoRuntimeCell {
 public:
  using Builder = std::function<Result<std::shared_ptr<IoRuntime>>()>;
  explicit IoRuntimeCell(Builder builder = &IoRuntime::build) : builder_(std::move(builder)) {}
  std::shared_ptr<IoRuntime> get();

 private:
  Builder builder_;
  std::once_flag once_;
  std::shared_ptr<IoRuntime> runtime_;
};

// The process's runtime, built on the first call; nothing when it could not be
// built.
std::shared_ptr<IoRuntime> io_runtime();

// The pool where a stack does what may block in making a peer connection (key
// generation, the ICE servers' name resolution), away from the runtime's
// threads. Up to four workers, started on first use; like the runtime, never
// shut down.
pvk_common::WorkerPool& setup_pool();

// What io_runtime() takes from the process; tests replace it through
// io_runtime_env().
struct IoRuntimeEnv {
  std::shared_ptr<IoRuntimeCell> cell;  // unset: the process's own cell
};
sys::Replaceable<IoRuntimeEnv>& io_runtime_env();

}  // namespace pvk_common::webrtc
