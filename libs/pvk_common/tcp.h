// The TCP framed stream: a TCP connection, or a tunnel through a proxy that runs
// over one, carrying frames of the length-prefixed codec, sealed once session
// keys are installed. Include only where Asio is already in use.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/bytes_codec.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/duplex.h"
#include "libs/pvk_common/proxy.h"
#include "libs/pvk_common/session_keys.h"

namespace pvk_common::tcp {

using proxy::SocketAddress;

boost::asio::ip::tcp::endpoint to_endpoint(const SocketAddress& a);
SocketAddress from_endpoint(const boost::asio::ip::tcp::endpoint& e);

// A TCP socket bound to `local`, not yet connected, with address and port reuse
// switched on (failures to switch them on are ignored).
Result<boost::asio::ip::tcp::socket> new_socket(const boost::asio::any_io_executor& ex, const SocketAddress& local);

// Connects `s` to `to` within the time-out ("deadline has elapsed" when it passes).
boost::asio::awaitable<Status> connect_socket(boost::asio::ip::tcp::socket& s, const SocketAddress& to,
                                              uint64_t timeout_ms);

class FramedStream {
 public:
  // The direct connection: each address in turn, each within the full time-out,
  // from `local` or the unspecified address of the address's family.
  static boost::asio::awaitable<Result<FramedStream>> connect(std::vector<SocketAddress> addresses,
                                                              std::string target_text,
                                                              std::optional<SocketAddress> local,
                                                              uint64_t timeout_ms);
  // The same for a socket address, or a "host:port" text resolved first.
  static boost::asio::awaitable<Result<FramedStream>> connect(std::variant<SocketAddress, std::string> target,
                                                              std::optional<SocketAddress> local,
                                                              uint64_t timeout_ms);
  // Through the proxy of the setting: its proxy text parsed (Proxy::from_url), its
  // user name and password replacing the URL's when both are non-empty, then the
  // tunnel of proxy::connect.
  static boost::asio::awaitable<Result<FramedStream>> connect_through_proxy(std::string target,
                                                                            std::optional<SocketAddress> local,
                                                                            config::Socks5Server setting,
                                                                            uint64_t timeout_ms);
  // Over an existing stream (a tunnel) whose TCP connection leaves from `local`.
  FramedStream(std::unique_ptr<DuplexStream> stream, SocketAddress local);

  FramedStream(FramedStream&&) noexcept = default;
  FramedStream& operator=(FramedStream&&) noexcept = default;

  // The next frame (opened when keys are installed), nullopt at the end of the
  // stream, or an error. A frame that does not open gives "decryption error" and
  // the stream stays usable.
  boost::asio::awaitable<Result<std::optional<bytes_codec::Bytes>>> next();
  // As next, but the end-of-stream result when the time-out passes first.
  boost::asio::awaitable<Result<std::optional<bytes_codec::Bytes>>> next_timeout(uint64_t ms);
  // Seals the bytes when keys are installed and sends them as one frame.
  boost::asio::awaitable<Status> send_raw(std::span<const uint8_t> bytes);
  // Sends the bytes unchanged as one frame, within the send time-out (0: none).
  boost::asio::awaitable<Status> send_bytes(std::span<const uint8_t> bytes);

  const SocketAddress& local_addr() const { return local_; }
  void set_keys(SessionKeys keys) { keys_.emplace(std::move(keys)); }
  void set_send_timeout(uint64_t ms) { send_timeout_ms_ = ms; }

 private:
  std::unique_ptr<DuplexStream> stream_;
  std::unique_ptr<bytes_codec::FrameReader> reader_;
  std::unique_ptr<bytes_codec::FrameWriter> writer_;
  SocketAddress local_;
  std::optional<SessionKeys> keys_;
  uint64_t send_timeout_ms_ = 0;
};

}  // namespace pvk_common::tcp
