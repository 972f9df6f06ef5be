// A stack whose implementation is a loadable module, opened when the first peer
// connection is made: a process that never opens a WebRTC connection never maps
// the module or the libraries it needs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libs/pvk_common/webrtc/stack.h"

namespace pvk_common::webrtc {

// The entry point every stack module exports: stores a new stack in `out`.
inline constexpr const char* kStackModuleEntry = "qx_webrtc_module_make_stack";
using StackModuleEntry = void (*)(std::shared_ptr<Stack>* out);

// A stack that, on its first peer connection, loads the first of `candidates`
// (module paths, in order of preference) that exists, and from then on hands
// every call to the module's stack. While no module could be loaded, making a
// peer connection fails with an error naming the paths looked at or the
// loader's complaint. The congestion-control switch is kept until the module
// is loaded and passed on then.
std::shared_ptr<Stack> make_module_stack(std::vector<std::string> candidates);

}  // namespace pvk_common::webrtc
