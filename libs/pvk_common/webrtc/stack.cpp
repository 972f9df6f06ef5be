/*
 * Holds one process-wide stack behind a mutex, so set-ups on any thread can fetch it while another
 * installs or clears it.
 */
#include "libs/pvk_common/webrtc/stack.h"

#include <mutex>

namespace pvk_common::webrtc {

namespace {

struct StackSlot {
  std::mutex mu;
  std::shared_ptr<Stack> stack;
};
StackSlot& stack_slot() {
  static StackSlot slot;
  return slot;
}

}  // namespace

const char* state_name(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::Unspecified: return "Unspecified";
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  // Reached only by a value outside the enum, since every enumerator returns above.
  return "Unspecified";
}

void set_stack(std::shared_ptr<Stack> stack) {
  std::lock_guard lock(stack_slot().mu);
  // May destroy the previous stack under the lock, so its destructor must not call these
  // functions.
  stack_slot().stack = std::move(stack);
}

std::shared_ptr<Stack> stack() {
  std::lock_guard lock(stack_slot().mu);
  // The copy keeps the stack alive for the caller after a replacement; null when none is
  // installed.
  return stack_slot().stack;
}

}  // namespace pvk_common::webrtc
