// One owned duplex byte stream behind a common interface: a TCP connection, a
// tunnel through a proxy, a TLS layer over either. It is an Asio stream itself
// (async_read_some, async_write_some with any completion token), so the framing
// loops, the TLS layer and the WebSocket client all run over it unchanged. The
// completion handler is type-erased; no coroutine frame per operation.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>

#include <array>
#include <cstddef>
#include <memory>

namespace pvk_common::tcp {

// Up to eight buffers of a scatter or gather operation, held by value so that an
// operation in flight keeps its own copy.
template <class Buffer>
struct BufferList {
  std::array<Buffer, 8> items{};
  size_t count = 0;
  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }

  template <class Sequence>
  static BufferList of(const Sequence& seq) {
    BufferList list;
    for (auto it = boost::asio::buffer_sequence_begin(seq); it != boost::asio::buffer_sequence_end(seq); ++it) {
      const Buffer b(*it);
      if (b.size() == 0) continue;
      if (list.count == list.items.size()) break;  // the rest waits for the next call
      list.items[list.count++] = b;
    }
    return list;
  }
};
using ReadBuffers = BufferList<boost::asio::mutable_buffer>;
using WriteBuffers = BufferList<boost::asio::const_buffer>;
using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, size_t)>;

class DuplexStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  virtual ~DuplexStream() = default;
  virtual executor_type get_executor() = 0;
  // Closes the TCP connection under every layer at once.
  virtual void close() = 0;

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, ReadBuffers list) { start_read(list, IoHandler(std::move(handler))); }, token,
        ReadBuffers::of(buffers));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, WriteBuffers list) { start_write(list, IoHandler(std::move(handler))); }, token,
        WriteBuffers::of(buffers));
  }

 protected:
  virtual void start_read(ReadBuffers buffers, IoHandler handler) = 0;
  virtual void start_write(WriteBuffers buffers, IoHandler handler) = 0;
};

// Any Asio stream with a lowest layer (a socket, a TLS stream, a tunnel) as a
// DuplexStream.
template <class Stream>
class DuplexOf final : public DuplexStream {
 public:
  explicit DuplexOf(Stream s) : s_(std::move(s)) {}
  executor_type get_executor() override { return s_.get_executor(); }
  void close() override {
    boost::system::error_code ec;
    s_.lowest_layer().close(ec);
  }
  Stream& stream() { return s_; }

 protected:
  void start_read(ReadBuffers buffers, IoHandler handler) override { s_.async_read_some(buffers, std::move(handler)); }
  void start_write(WriteBuffers buffers, IoHandler handler) override {
    s_.async_write_some(buffers, std::move(handler));
  }

 private:
  Stream s_;
};

// An owned DuplexStream as a movable Asio stream value (for layers that hold
// their next layer by value, such as the TLS stream and the WebSocket client).
class OwnedDuplex {
 public:
  using executor_type = DuplexStream::executor_type;
  using lowest_layer_type = OwnedDuplex;
  explicit OwnedDuplex(std::unique_ptr<DuplexStream> inner) : inner_(std::move(inner)) {}
  executor_type get_executor() { return inner_->get_executor(); }
  OwnedDuplex& lowest_layer() { return *this; }
  void close(boost::system::error_code& ec) {
    ec = {};
    if (inner_) inner_->close();
  }
  DuplexStream& inner() { return *inner_; }
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return inner_->async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return inner_->async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  std::unique_ptr<DuplexStream> inner_;
};

}  // namespace pvk_common::tcp
