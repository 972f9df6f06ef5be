// Privacy mode as the rest of the system sees it: one object that knows which
// connection owns privacy mode and turns the native blackout on and off for it,
// a registry of implementations by key, and the shared instance the request
// handler reaches.
//
// Lock order: the shared instance, then the registry, then the native state.
// No lock is held while waiting for the main queue: turning privacy mode off
// waits for nothing, and turning it on from a thread other than the main one is
// done through enable_privacy, which runs it on the main thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libs/pvk_common/base/error.h"

namespace libquendrix::privacy_mode {

class PrivacyMode {
 public:
  virtual ~PrivacyMode() = default;
  virtual bool query_flag() = 0;
  virtual pvk_common::Status prepare() = 0;
  virtual void reset() = 0;
  virtual pvk_common::Result<bool> enable_for(int32_t conn_id) = 0;
  virtual pvk_common::Status disable_for(int32_t conn_id, uint8_t state) = 0;
  virtual int32_t owner_conn_id() = 0;
  virtual std::string_view impl_key() const = 0;
  virtual pvk_common::Result<bool> check_enable(int32_t conn_id) = 0;
  virtual pvk_common::Status check_disable(int32_t conn_id) = 0;
};

inline constexpr std::string_view kMacosImplKey = "privacy_mode_impl_macos";

// Keeps the owner; the displays and the input are the native side's.
class MacosPrivacyMode : public PrivacyMode {
 public:
  static std::unique_ptr<PrivacyMode> create(std::string_view key);
  explicit MacosPrivacyMode(std::string_view key) : impl_key_(key) {}
  // Turns privacy mode off.
  ~MacosPrivacyMode() override;

  bool query_flag() override { return false; }
  pvk_common::Status prepare() override { return pvk_common::ok(); }
  void reset() override;
  pvk_common::Result<bool> enable_for(int32_t conn_id) override;
  pvk_common::Status disable_for(int32_t conn_id, uint8_t state) override;
  int32_t owner_conn_id() override;
  std::string_view impl_key() const override { return impl_key_; }
  pvk_common::Result<bool> check_enable(int32_t conn_id) override;
  pvk_common::Status check_disable(int32_t conn_id) override;

 private:
  // Forgets the owner when the native side ended privacy mode on its own.
  void sync_owner();

  std::string impl_key_;
  int32_t conn_id_ = 0;
  uint64_t session_ = 0;  // the native session the owner turned on
};

using Constructor = std::unique_ptr<PrivacyMode> (*)(std::string_view key);

struct Registry {
  std::mutex mu;
  std::map<std::string_view, Constructor> constructors;
};
// Holds exactly one entry: kMacosImplKey.
Registry& impl_registry();
const std::string& default_impl_key();

struct Instance {
  std::mutex mu;
  std::unique_ptr<PrivacyMode> object;
};
// Created on first use from the option "privacy-mode-impl-key".
Instance& current_instance();
// Locks the shared instance. Off the main thread, nothing that turns privacy
// mode on may be called under it (that waits for the main thread).
std::unique_lock<std::mutex> lock_instance();

// Replaces the shared object by one of implementation `key`; the same key, or
// a key the registry does not know, keeps the current object.
void switch_impl(std::string_view key);

// nullopt when the shared instance holds no object; otherwise the result of
// disable_for on it.
std::optional<pvk_common::Status> turn_off_privacy(int32_t conn_id, uint8_t state);

// The same for enable_for, run on the main thread with the shared instance
// locked there; a caller on another thread waits for it holding no lock.
std::optional<pvk_common::Result<bool>> enable_privacy(int32_t conn_id);

}  // namespace libquendrix::privacy_mode
