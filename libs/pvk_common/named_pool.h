// Names the worker threads of an Asio thread pool, which starts them unnamed
// (they would show under the name of the thread that made the pool).
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <string_view>

namespace pvk_common {

// Gives every worker of `pool` the thread name `name`, and returns once each
// has taken it. Call it before handing the pool any other work.
void name_pool_workers(boost::asio::thread_pool& pool, std::string_view name);

}  // namespace pvk_common
