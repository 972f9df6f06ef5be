#include "libs/pvk_common/tcp.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "libs/pvk_common/log/detached.h"
#include "tests/support/support.h"

namespace pvk_common::tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using bytes_codec::Bytes;

// Runs `body` as a coroutine on a fresh io_context until it ends.
template <class F>
void run(F body) {
  asio::io_context io;
  asio::co_spawn(io, body(io), pvk_common::log::Detached{});
  io.run();
}

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(FramedStream, TwoSocketsShareOneLocalAddressAndPort) {
  asio::io_context io;
  auto first = new_socket(io.get_executor(), SocketAddress{"127.0.0.1", false, 0});
  ASSERT_TRUE(first.ok()) << first.error().message();
  const SocketAddress bound = from_endpoint(first->local_endpoint());
  auto second = new_socket(io.get_executor(), bound);
  EXPECT_TRUE(second.ok()) << (second.ok() ? "" : second.error().message());
}

TEST(FramedStream, TriesEachAddressInTurn) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    // Only IPv4 listens on the port: the IPv6 attempt is refused, then IPv4 connects.
    // The IPv6 port is held bound but not listening, so no other process can
    // start listening there while the test runs.
    std::optional<tcp::acceptor> v4_slot;
    std::optional<tcp::socket> v6_hold;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 50 && !v6_hold; ++attempt) {
      v4_slot.emplace(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = v4_slot->local_endpoint().port();
      tcp::socket hold(io);
      boost::system::error_code ec;
      hold.open(tcp::v6(), ec);
      if (!ec) hold.bind(tcp::endpoint(asio::ip::make_address("::1"), port), ec);
      if (!ec) v6_hold.emplace(std::move(hold));
    }
    if (!v6_hold) {
      ADD_FAILURE() << "no port free on both loopback addresses";
      co_return;
    }
    tcp::acceptor& v4 = *v4_slot;
    std::vector<SocketAddress> addresses{{"::1", true, port}, {"127.0.0.1", false, port}};
    auto op = FramedStream::connect(std::move(addresses), "localhost", std::nullopt, qx_test::scaled_ms(2000));
    auto s = co_await std::move(op);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    if (s.ok()) {
      EXPECT_FALSE(s->local_addr().v6);
    }
    // Nothing listens: the target's text in the error.
    v4.close();
    auto op2 = FramedStream::connect(std::variant<SocketAddress, std::string>(SocketAddress{"127.0.0.1", false, port}),
                                     std::nullopt, qx_test::scaled_ms(2000));
    auto none = co_await std::move(op2);
    if (!(!(none.ok()))) {
      ADD_FAILURE() << "false: " << "none.ok()";
      co_return;
    }
    EXPECT_EQ(none.error().message(), fmt::format("Failed to connect to 127.0.0.1:{}", port));
  });
}

// A connected pair: ours, and the peer's end as a FramedStream too.
struct Pair {
  std::optional<FramedStream> ours, peer;
};

asio::awaitable<Pair> connected_pair(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string target = fmt::format("127.0.0.1:{}", a.local_endpoint().port());
  auto op = FramedStream::connect(std::variant<SocketAddress, std::string>(target), std::nullopt, qx_test::scaled_ms(2000));
  auto ours = co_await std::move(op);
  tcp::socket peer = co_await a.async_accept(asio::use_awaitable);
  const SocketAddress here = from_endpoint(peer.local_endpoint());
  Pair p;
  if (ours.ok()) p.ours.emplace(std::move(*ours));
  p.peer.emplace(std::make_unique<DuplexOf<tcp::socket>>(std::move(peer)), here);
  co_return p;
}

TEST(FramedStream, QuietPeerTimesOutAsEndAndTheStreamStaysUsable) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    Pair p = co_await connected_pair(io);
    if (!p.ours) {
      ADD_FAILURE() << "no connection";
      co_return;
    }
    auto quiet = co_await p.ours->next_timeout(100);
    EXPECT_TRUE(quiet.ok() && !*quiet);
    EXPECT_TRUE((co_await p.peer->send_bytes(bytes_of("after"))).ok());
    auto got = co_await p.ours->next_timeout(qx_test::scaled_ms(2000));
    if (!(got.ok() && *got)) {
      ADD_FAILURE() << "true: " << "got.ok() && *got";
      co_return;
    }
    EXPECT_EQ((*got)->view(), "after");
  });
}

TEST(FramedStream, SealedFramesAndAFrameThatDoesNotOpen) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    Pair p = co_await connected_pair(io);
    if (!p.ours) {
      ADD_FAILURE() << "no connection";
      co_return;
    }
    Key k1{}, k2{};
    k1.fill(7);
    k2.fill(7);
    p.ours->set_keys(SessionKeys::single_key(k1));
    // The peer frames by hand: a 1-byte frame passes unsealed, then a frame that
    // does not open, then a sealed one.
    SessionKeys peer_keys = SessionKeys::single_key(k2);
    EXPECT_TRUE((co_await p.peer->send_bytes(bytes_of("x"))).ok());
    EXPECT_TRUE((co_await p.peer->send_bytes(bytes_of("not sealed at all"))).ok());
    // The bad frame takes receive counter 1 on our side: the peer's counter 1 is
    // spent so that the next sealed frame carries counter 2.
    (void)peer_keys.encrypt(bytes_of("spent"));
    Bytes sealed = peer_keys.encrypt(bytes_of("hello"));
    EXPECT_TRUE((co_await p.peer->send_bytes(sealed.span())).ok());
    auto one = co_await p.ours->next();
    if (!(one.ok() && *one)) {
      ADD_FAILURE() << "true: " << "one.ok() && *one";
      co_return;
    }
    EXPECT_EQ((*one)->view(), "x");
    auto bad = co_await p.ours->next();
    if (!(!(bad.ok()))) {
      ADD_FAILURE() << "false: " << "bad.ok()";
      co_return;
    }
    EXPECT_EQ(bad.error().message(), "decryption error");
    auto good = co_await p.ours->next();
    if (!(good.ok() && *good)) {
      ADD_FAILURE() << "true: " << "good.ok() && *good" << (good.ok() ? "end" : good.error().message());
      co_return;
    }
    EXPECT_EQ((*good)->view(), "hello");
    // A sent 1-byte frame goes out sealed: 17 bytes.
    EXPECT_TRUE((co_await p.ours->send_raw(bytes_of("y"))).ok());
    auto raw = co_await p.peer->next();
    if (!(raw.ok() && *raw)) {
      ADD_FAILURE() << "true: " << "raw.ok() && *raw";
      co_return;
    }
    EXPECT_EQ((*raw)->size(), 17u);
  });
}

}  // namespace
}  // namespace pvk_common::tcp
