// The entry point through which a program loads this stack as a module (see
// webrtc/module_stack.h), so that libnice, GLib and usrsctp are mapped only on
// first use.
#include <string_view>

#include "libs/pvk_common/webrtc/module_stack.h"
#include "libs/pvk_common/webrtc/native/native_stack.h"

static_assert(std::string_view(pvk_common::webrtc::kStackModuleEntry) == "qx_webrtc_module_make_stack");

extern "C" __attribute__((visibility("default"))) void qx_webrtc_module_make_stack(
    std::shared_ptr<pvk_common::webrtc::Stack>* out) {
  *out = pvk_common::webrtc::native::make_stack();
}
