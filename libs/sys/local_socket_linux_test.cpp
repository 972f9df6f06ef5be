#include "libs/sys/local_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "tests/support/support.h"

namespace sys {
namespace {

// The listen queue's length follows the connections made and accepted, counts
// a connection whose client has already closed (it stays queued until it is
// accepted), and is refused for a socket that does not listen.
TEST(ListenQueue, CountsTheConnectionsWaitingToBeAccepted) {
  qx_test::TempDir tmp;
  const std::string path = (tmp / "s").string();
  UniqueFd listener(open_local_stream_socket());
  ASSERT_TRUE(listener);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 64), 0);

  ListenQueue queue(listener.get());
  EXPECT_EQ(queue.pending(), 0);
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 5; ++i) {
    clients.emplace_back(open_local_stream_socket());
    ASSERT_EQ(::connect(clients.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  EXPECT_EQ(queue.pending(), 5);
  clients.front().reset();
  EXPECT_EQ(queue.pending(), 5) << "a closed client's connection stays queued";
  for (long left = 4; left >= 0; --left) {
    UniqueFd accepted(accept_local_connection(listener.get()));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(queue.pending(), left);
  }
  EXPECT_LT(accept_local_connection(listener.get()), 0);

  // A connected socket is no listener.
  int pair[2];
  ASSERT_EQ(open_local_socket_pair(pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  ListenQueue not_listening(a.get());
  EXPECT_EQ(not_listening.pending(), -1);
  ListenQueue not_a_socket(-1);
  EXPECT_EQ(not_a_socket.pending(), -1);
}

}  // namespace
}  // namespace sys
