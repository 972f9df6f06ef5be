/*
 * Keeps one process-wide boolean, false at the start, whose reads and writes go through the same
 * mutex.
 */
#include "src/pvks_http/sync/sync_flag.h"

#include <mutex>

namespace libquendrix::pvks_http::sync {

namespace {
std::mutex g_mu;
bool g_flag = false;
}  // namespace

bool sync_flag() {
  std::lock_guard lock(g_mu);
  return g_flag;
}

void set_sync_flag(bool on) {
  std::lock_guard lock(g_mu);
  g_flag = on;
}

}  // namespace libquendrix::pvks_http::sync
