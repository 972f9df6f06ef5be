// The completion token of every task spawned without an awaiter:
//
//   co_spawn(ex, task(), pvk_common::log::Detached{});
//
// Exceptions are not part of this system's error model: a task that ends with
// one is a violated invariant. The token logs it, then the process aborts, where
// the library's own token for detached tasks would drop it silently (the module
// check refuses that one). Free of any Asio header, so any module can use it.
#pragma once

#include <exception>

namespace pvk_common::log {

// Logs the exception `e` holds, if any, then aborts; does nothing when `e` is null.
void abort_on_exception(std::exception_ptr e);

struct Detached {
  template <class... Result>
  void operator()(std::exception_ptr e, Result&&...) const {
    abort_on_exception(e);
  }
};

}  // namespace pvk_common::log
