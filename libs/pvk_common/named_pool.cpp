#include "libs/pvk_common/named_pool.h"

#include <boost/asio/execution/occupancy.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <latch>
#include <memory>
#include <string>

#include "libs/sys/thread_name.h"

namespace pvk_common {

void name_pool_workers(boost::asio::thread_pool& pool, std::string_view name) {
  const auto workers =
      static_cast<std::ptrdiff_t>(boost::asio::query(pool.get_executor(), boost::asio::execution::occupancy));
  // One task per worker, each holding its worker until all have started: no
  // worker can take two of them, so every worker names itself once.
  auto all_named = std::make_shared<std::latch>(workers);
  for (std::ptrdiff_t i = 0; i < workers; ++i) {
    boost::asio::post(pool, [all_named, n = std::string(name)] {
      sys::set_current_thread_name(n);
      all_named->arrive_and_wait();
    });
  }
  all_named->wait();
}

}  // namespace pvk_common
