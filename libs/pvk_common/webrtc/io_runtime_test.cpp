#include "libs/pvk_common/webrtc/io_runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <memory>
#include <string>

#include "libs/sys/thread_name.h"

namespace pvk_common::webrtc {
namespace {

// A handler on a worker may hold the last reference: the runtime then ends on
// that worker, which cannot join itself and runs on until its handler returns.
// The context it runs must stay alive meanwhile (a sanitizer build sees a use
// after free otherwise).
TEST(IoRuntime, EndsOnItsOwnWorkerWhileThatWorkerStillRuns) {
  auto built = IoRuntime::build();
  ASSERT_TRUE(built.ok());
  std::shared_ptr<IoRuntime> runtime = std::move(*built);
  auto ex = runtime->executor();

  std::promise<std::string> dropped;
  boost::asio::post(ex, [&dropped, rt = std::move(runtime)]() mutable {
    const std::string name = sys::current_thread_name();
    rt.reset();  // stops the context and joins the other worker
    dropped.set_value(name);
  });
  auto done = dropped.get_future();
  EXPECT_EQ(done.get(), "webrtc-io");
}

}  // namespace
}  // namespace pvk_common::webrtc
