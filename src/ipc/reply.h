// Sending one reply of the request handler: a failure is logged at debug level
// with the call site and otherwise ignored.
#pragma once

#include <optional>
#include <utility>
#if __has_include(<source_location>)
#include <source_location>
#endif

#include "libs/pvk_common/log/log.h"
#include "src/ipc/connection.h"
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <type_traits>

#include "src/ipc/runtime.h"
#include "src/ipc/data.h"

namespace libquendrix::ipc::detail {

struct CallSite {
  const char* file;
  unsigned line;
  unsigned column;
};

awaitable<void> reply(Connection& conn, const Data& message, CallSite site);

// Runs `work` on the current runtime's blocking pool and completes with its
// result (wrapped in an optional) on the caller's executor. The work owns its
// inputs and always runs to its end; when the awaiting task is dropped
// meanwhile, the result is discarded. Written as a plain asynchronous operation
// (no coroutine parameters), because g++ 12 can destroy a temporary twice when
// it is passed by value to a coroutine inside a co_await expression.
template <class F>
auto on_blocking_pool(F&& work) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  Runtime* rt = Runtime::current();
  if (!rt) std::abort();
  auto pool = rt->blocking_pool().get_executor();
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::optional<R>)>(
      [pool](auto handler, std::decay_t<F> fn) {
        auto home = boost::asio::get_associated_executor(handler);
        boost::asio::post(pool, [fn = std::move(fn), handler = std::move(handler), home]() mutable {
          std::optional<R> result(fn());
          boost::asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      boost::asio::use_awaitable, std::forward<F>(work));
}

#if defined(__cpp_lib_source_location)
inline unsigned column(std::source_location loc = std::source_location::current()) { return loc.column(); }
#else
inline unsigned column() { return 0; }
#endif


}  // namespace libquendrix::ipc::detail

// The call site of a reply, as the debug line names it.
#define QX_REPLY_SITE \
  (::libquendrix::ipc::detail::CallSite{::pvk_common::log::relative_source(__FILE__), __LINE__, ::libquendrix::ipc::detail::column()})
