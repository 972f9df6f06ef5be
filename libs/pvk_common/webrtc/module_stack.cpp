#include "libs/pvk_common/webrtc/module_stack.h"

#include <mutex>
#include <optional>

#include "libs/pvk_common/named_pool.h"
#include "libs/pvk_common/plugin.h"
#include "libs/pvk_common/webrtc/io_runtime.h"

namespace pvk_common::webrtc {

namespace {

class ModuleStack final : public Stack {
 public:
  explicit ModuleStack(std::vector<std::string> candidates) : candidates_(std::move(candidates)) {}

  boost::asio::awaitable<Result<std::shared_ptr<PeerConnection>>> new_peer_connection(
      boost::asio::any_io_executor runtime, SettingOptions options, Configuration configuration) override {
    // The first call loads the module, which reads files: on the set-up pool,
    // away from the awaiting task's thread.
    Result<std::shared_ptr<Stack>> stack = current();
    if (!*stack) {
      auto loading = run_on_pool([](const boost::asio::any_io_executor&) -> WorkerPool& { return setup_pool(); },
                                 [this] { return loaded(); });
      stack = co_await std::move(loading);
    }
    if (!stack) co_return std::move(stack).error();
    auto making = (*stack)->new_peer_connection(std::move(runtime), std::move(options), std::move(configuration));
    co_return co_await std::move(making);
  }

  void set_congestion_control(bool enabled) override {
    std::lock_guard lock(mu_);
    congestion_control_ = enabled;
    if (stack_) stack_->set_congestion_control(enabled);
  }

 private:
  // The module's stack when it is loaded already.
  std::shared_ptr<Stack> current() {
    std::lock_guard lock(mu_);
    return stack_;
  }

  // The module's stack, loaded on the first call. A failure is not kept: a
  // module installed later is found by the next call.
  Result<std::shared_ptr<Stack>> loaded() {
    std::lock_guard lock(mu_);
    if (stack_) return stack_;
    auto stack = plugin::make<Stack>(candidates_, kStackModuleEntry, "WebRTC");
    if (!stack) return std::move(stack).error();
    if (congestion_control_) (*stack)->set_congestion_control(*congestion_control_);
    stack_ = std::move(*stack);
    return stack_;
  }

  const std::vector<std::string> candidates_;
  std::mutex mu_;
  std::shared_ptr<Stack> stack_;
  std::optional<bool> congestion_control_;
};

}  // namespace

std::shared_ptr<Stack> make_module_stack(std::vector<std::string> candidates) {
  return std::make_shared<ModuleStack>(std::move(candidates));
}

}  // namespace pvk_common::webrtc
