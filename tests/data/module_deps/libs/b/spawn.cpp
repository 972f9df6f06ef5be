// A detached task with the library's own token, which the check refuses.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

void spawn(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
}
