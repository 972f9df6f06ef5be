#include "src/platform/macos/layout.h"

#include <memory>
#include <mutex>
#include <vector>

namespace libquendrix::platform::macos {

namespace {
std::mutex g_mu;
std::shared_ptr<const Layout> g_layout;  // null: production
}  // namespace

const Layout& layout() {
  static const Layout production;
  std::lock_guard lock(g_mu);
  // A replaced layout stays alive for the process: callers keep references.
  return g_layout ? *g_layout : production;
}

namespace testing {
void set_layout(const Layout& l) {
  static std::mutex keep_mu;
  static std::vector<std::shared_ptr<const Layout>> kept;  // earlier layouts stay valid
  auto next = std::make_shared<const Layout>(l);
  {
    std::lock_guard k(keep_mu);
    kept.push_back(next);
  }
  std::lock_guard lock(g_mu);
  g_layout = std::move(next);
}
void reset_layout() {
  std::lock_guard lock(g_mu);
  g_layout.reset();
}
}  // namespace testing

}  // namespace libquendrix::platform::macos
