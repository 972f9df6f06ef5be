/*
 * Logs the exception a finished task left behind, with its text when it derives from
 * std::exception, then aborts; a null pointer returns quietly.
 */
#include "libs/pvk_common/log/detached.h"

#include <cstdlib>

#include "libs/pvk_common/log/log.h"

namespace pvk_common::log {

void abort_on_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    QX_ERROR("pvk_common::log", "A task ended with an exception: {}", x.what());
  } catch (...) {
    QX_ERROR("pvk_common::log", "A task ended with an exception");
  }
  std::abort();
}

}  // namespace pvk_common::log
