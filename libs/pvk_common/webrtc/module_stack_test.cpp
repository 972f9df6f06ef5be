#include "libs/pvk_common/webrtc/module_stack.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "libs/pvk_common/webrtc/test_webrtc.h"
#include "tests/support/support.h"

namespace pvk_common::webrtc {
namespace {

Result<std::shared_ptr<PeerConnection>> open_one(Stack& stack, boost::asio::io_context& io) {
  Result<std::shared_ptr<PeerConnection>> out = Error("never made");
  test::run_coro(io, [&]() -> boost::asio::awaitable<void> {
    auto making = stack.new_peer_connection(io.get_executor(), SettingOptions{}, Configuration{});
    out = co_await std::move(making);
  });
  return out;
}

// The stack module built beside the service, found after a path that does
// not exist: a real peer connection of our stack through it makes an offer.
TEST(ModuleStack, LoadsTheFirstModuleThatExistsOnFirstUse) {
  boost::asio::io_context io;
  auto stack = make_module_stack({"/nonexistent/webrtc_native.so", QX_WEBRTC_MODULE_PATH});
  stack->set_congestion_control(false);  // kept until the module is there
  auto pc = open_one(*stack, io);
  ASSERT_TRUE(pc) << pc.error().message();
  // (Each task is made before it is awaited: g++ 12 mishandles temporaries
  // that live across a co_await.)
  test::run_coro(io, [&]() -> boost::asio::awaitable<void> {
    auto creating = (*pc)->create_data_channel("data", DataChannelInit{});
    auto channel = co_await std::move(creating);
    EXPECT_TRUE(channel) << channel.error().message();
    auto offering = (*pc)->create_offer();
    auto offer = co_await std::move(offering);
    EXPECT_TRUE(offer) << offer.error().message();
    if (offer) {
      EXPECT_NE(offer->sdp.find("webrtc-datachannel"), std::string::npos) << offer->sdp;
    }
    auto closing = (*pc)->close();
    EXPECT_TRUE(co_await std::move(closing));
  });
  // A second connection comes from the module already loaded.
  auto again = open_one(*stack, io);
  ASSERT_TRUE(again) << again.error().message();
  test::run_coro(io, [&]() -> boost::asio::awaitable<void> {
    auto closing = (*again)->close();
    EXPECT_TRUE(co_await std::move(closing));
  });
}

TEST(ModuleStack, MissingOrBrokenModuleIsAClearError) {
  boost::asio::io_context io;
  auto missing = make_module_stack({"/nonexistent/a/webrtc_native.so", "/nonexistent/b/webrtc_native.so"});
  auto pc = open_one(*missing, io);
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().message(),
            "WebRTC module not found (looked at /nonexistent/a/webrtc_native.so, /nonexistent/b/webrtc_native.so)");

  qx_test::TempDir dir;
  const std::string junk = (dir.path() / "webrtc_native.so").string();
  std::ofstream(junk) << "not a library";
  auto broken = make_module_stack({junk});
  pc = open_one(*broken, io);
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().message().rfind("Failed to load the WebRTC module " + junk + ": ", 0), 0u)
      << pc.error().message();
}

}  // namespace
}  // namespace pvk_common::webrtc
