/*
 * Keeps one process-wide layout, built with the default paths on first use, and hands out copies.
 */
#include "src/platform/macos/layout.h"

#include <memory>

namespace libquendrix::platform::macos {

Layout layout() { return *layout_env().get(); }

sys::Replaceable<Layout>& layout_env() {
  static sys::Replaceable<Layout> slot(std::make_shared<Layout>());
  return slot;
}

}  // namespace libquendrix::platform::macos
