#include "libs/pvk_common/webrtc/module_stack.h"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "libs/sys/sim/core_library.h"

namespace pvk_common::webrtc {

namespace {

class ModuleStack final : public Stack {
 public:
  explicit ModuleStack(std::vector<std::string> candidates) : candidates_(std::move(candidates)) {}

  Result<std::shared_ptr<PeerConnection>> new_peer_connection(boost::asio::any_io_executor runtime,
                                                              const SettingOptions& options,
                                                              const Configuration& configuration) override {
    auto stack = loaded();
    if (!stack) return std::move(stack).error();
    return (*stack)->new_peer_connection(std::move(runtime), options, configuration);
  }

  void set_congestion_control(bool enabled) override {
    std::lock_guard lock(mu_);
    congestion_control_ = enabled;
    if (stack_) stack_->set_congestion_control(enabled);
  }

 private:
  // The module's stack, loaded on the first call. A failure is not kept: a
  // module installed later is found by the next call.
  Result<std::shared_ptr<Stack>> loaded() {
    std::lock_guard lock(mu_);
    if (stack_) return stack_;
    std::string looked_at;
    for (const auto& path : candidates_) {
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) {
        looked_at += looked_at.empty() ? path : ", " + path;
        continue;
      }
      auto entry = sys::core::load_symbol(path, kStackModuleEntry);
      if (!entry) return Error(fmt::format("Failed to load the WebRTC module {}: {}", path, entry.error().message()));
      std::shared_ptr<Stack> stack;
      reinterpret_cast<StackModuleEntry>(*entry)(&stack);
      if (!stack) return Error(fmt::format("The WebRTC module {} made no stack", path));
      if (congestion_control_) stack->set_congestion_control(*congestion_control_);
      stack_ = std::move(stack);
      return stack_;
    }
    return Error(fmt::format("WebRTC module not found (looked at {})", looked_at));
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
