#include "libs/pvk_common/socket_client_tcp.h"

#include "libs/pvk_common/config/config.h"

namespace pvk_common::socket_client {

boost::asio::awaitable<Result<tcp::FramedStream>> connect_tcp_local(std::string target,
                                                                    std::optional<tcp::SocketAddress> local,
                                                                    uint64_t timeout_ms) {
  if (auto setting = config::Config::get_socks()) {
    auto op = tcp::FramedStream::connect_through_proxy(std::move(target), std::move(local), std::move(*setting),
                                                       timeout_ms);
    co_return co_await std::move(op);
  }
  auto op = tcp::FramedStream::connect(std::variant<tcp::SocketAddress, std::string>(std::move(target)),
                                       std::move(local), timeout_ms);
  co_return co_await std::move(op);
}

}  // namespace pvk_common::socket_client
