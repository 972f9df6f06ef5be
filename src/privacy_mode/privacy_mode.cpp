/*
 * Records which connection owns privacy mode and passes its on and off requests to the native
 * switch, with owner id 0 meaning nobody. Requests on the object call sync_owner first, so they
 * are judged against an owner the native side has not already dropped. The free functions work on
 * one shared object under its mutex, and construct builds such objects through the registry.
 */
#include "src/privacy_mode/privacy_mode.h"

#include "libs/pvk_common/config/options.h"
#include "libs/sys/sim/main_queue.h"
#include "src/privacy_mode/blackout.h"

namespace libquendrix::privacy_mode {

using pvk_common::Error;
using pvk_common::Result;
using pvk_common::Status;

std::unique_ptr<PrivacyMode> MacosPrivacyMode::create(std::string_view key) {
  return std::make_unique<MacosPrivacyMode>(key);
}

MacosPrivacyMode::~MacosPrivacyMode() {
  (void)MacSetPrivacyMode(false);
  conn_id_ = 0;
}

void MacosPrivacyMode::sync_owner() {
  // With owner 5 on record, a session ended by the native side resets the owner to 0 here, so
  // connection 7 is no longer refused.
  if (conn_id_ != 0 && native::ended_by_shutdown(session_)) {
    conn_id_ = 0;
    session_ = 0;
  }
}

void MacosPrivacyMode::reset() {
  (void)MacSetPrivacyMode(false);
  conn_id_ = 0;
  session_ = 0;
}

Result<bool> MacosPrivacyMode::enable_for(int32_t conn_id) {
  sync_owner();
  // Id 0 while nobody owns privacy mode acts for nobody: nothing to turn on.
  if (conn_id == conn_id_ && conn_id == 0) return true;
  if (conn_id != conn_id_ && conn_id_ != 0) return Error("Privacy occupied by another one.");
  // The owner asking again re-checks the native side, which answers at once
  // when privacy mode is still on.
  if (!MacSetPrivacyMode(true)) {
    // This also covers an owner that asked again and failed; keeping it would go on refusing other
    // connections.
    conn_id_ = 0;
    session_ = 0;
    return Error("Failed to turn on privacy mode");
  }
  conn_id_ = conn_id;
  // Read after the turn-on, so that sync_owner asks about this session and not an earlier one.
  session_ = native::current_session();
  return true;
}

Status MacosPrivacyMode::disable_for(int32_t conn_id, uint8_t /*state*/) {
  sync_owner();
  // Refused only when both ids are nonzero and differ: with owner 5, id 7 is refused while 5 and 0
  // pass.
  if (conn_id != conn_id_ && conn_id != 0 && conn_id_ != 0)
    return Error("Failed to turn off privacy mode that belongs to someone else.");
  // A failed turn-off returns before the fields are cleared, so the owner stays on record and may
  // try again.
  if (!MacSetPrivacyMode(false)) return Error("Failed to turn off privacy mode");
  conn_id_ = 0;
  session_ = 0;
  return pvk_common::ok();
}

int32_t MacosPrivacyMode::owner_conn_id() {
  sync_owner();
  return conn_id_;
}

Result<bool> MacosPrivacyMode::check_enable(int32_t conn_id) {
  sync_owner();
  if (conn_id != conn_id_ && conn_id_ != 0) return Error("Privacy occupied by another one.");
  return conn_id == conn_id_;
}

Status MacosPrivacyMode::check_disable(int32_t conn_id) {
  sync_owner();
  if (conn_id != conn_id_ && conn_id != 0 && conn_id_ != 0)
    return Error("Failed to turn off privacy mode that belongs to someone else.");
  return pvk_common::ok();
}

Registry& impl_registry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    // The map stores views, so a key's text must outlive the registry; this one points at a
    // literal.
    reg->constructors.emplace(kMacosImplKey, &MacosPrivacyMode::create);
    return reg;
  }();
  return *r;
}

const std::string& default_impl_key() {
  static const std::string key(kMacosImplKey);
  return key;
}

namespace {
std::unique_ptr<PrivacyMode> construct(std::string_view key) {
  auto& reg = impl_registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.constructors.find(key);
  return it == reg.constructors.end() ? nullptr : it->second(key);
}
}  // namespace

Instance& current_instance() {
  // Never destroyed: the object must not turn privacy mode off during static
  // destruction, when the native side may already be gone.
  static Instance* inst = [] {
    std::string key = pvk_common::ui_interface::cached_option("privacy-mode-impl-key");
    if (key != kMacosImplKey) key = default_impl_key();
    auto* i = new Instance;
    i->object = construct(key);
    return i;
  }();
  return *inst;
}

std::unique_lock<std::mutex> lock_instance() { return std::unique_lock(current_instance().mu); }

void switch_impl(std::string_view key) {
  auto lock = lock_instance();
  auto& inst = current_instance();
  // Rebuilding for the same key would destroy the current object and so end its owner's privacy
  // mode.
  if (inst.object && inst.object->impl_key() == key) return;
  auto replacement = construct(key);
  if (!replacement) return;
  // The old object turns privacy mode off as it goes.
  inst.object = std::move(replacement);
}

std::optional<Status> turn_off_privacy(int32_t conn_id, uint8_t state) {
  auto lock = lock_instance();
  auto& inst = current_instance();
  if (!inst.object) return std::nullopt;
  return inst.object->disable_for(conn_id, state);
}

std::optional<Result<bool>> enable_privacy(int32_t conn_id) {
  auto enable = [conn_id]() -> std::optional<Result<bool>> {
    auto lock = lock_instance();
    auto& inst = current_instance();
    if (!inst.object) return std::nullopt;
    return inst.object->enable_for(conn_id);
  };
  auto& queue = sys::MainQueue::instance();
  // The main thread runs it directly, as waiting for its own queue would block the thread that
  // serves it.
  if (queue.is_main_thread()) return enable();
  std::optional<Result<bool>> result;
  queue.sync([&] { result = enable(); });
  return result;
}

}  // namespace libquendrix::privacy_mode
