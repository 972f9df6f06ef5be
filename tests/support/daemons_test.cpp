#include "tests/support/daemons.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

namespace qx_test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A program that ends before it is ready (its port taken by a program from
// outside the tests, say) is started again on another reserved port, which
// stays reserved while it runs.
TEST(LoopbackDaemon, AProgramThatEndsBeforeItIsReadyIsStartedAgainOnAnotherPort) {
  std::vector<uint16_t> offered;
  LoopbackDaemon daemon([&](uint16_t port) {
    offered.push_back(port);
    if (offered.size() == 1) return std::vector<std::string>{"/bin/false"};
    return std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                    std::to_string(port)};
  });
  ASSERT_TRUE(daemon.ready());
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_NE(offered[0], offered[1]);
  EXPECT_EQ(daemon.port(), offered[1]);
  EXPECT_FALSE(hold_abstract_name("qx-test-port-" + std::to_string(daemon.port())));
  EXPECT_TRUE(hold_abstract_name("qx-test-port-" + std::to_string(offered[0])));
}

// A closed port refuses connections, and no other socket is given it while it is held.
TEST(ClosedPort, RefusesConnectionsAndKeepsItsPort) {
  const ClosedPort closed("127.0.0.2");
  const tcp::endpoint at(asio::ip::make_address("127.0.0.2"), closed.port());
  asio::io_context io;
  tcp::socket client(io);
  boost::system::error_code ec;
  client.connect(at, ec);
  EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
  tcp::acceptor other(io);
  other.open(tcp::v4());
  other.bind(at, ec);
  EXPECT_EQ(ec, asio::error::address_in_use) << ec.message();
}

}  // namespace
}  // namespace qx_test
