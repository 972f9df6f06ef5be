// Round trips of a small message over an IPC connection (framing, readiness
// waits on the single-threaded runtime), beside the same round trip on a bare
// Unix socket pair. Both talk to the same byte-echo thread, so the ratio of the
// two times is the connection's overhead.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio/this_coro.hpp>

#include <string_view>
#include <thread>

#include "src/ipc/transport/connection.h"
#include "src/ipc/transport/runtime.h"

namespace {

constexpr std::string_view kMessage = R"({"t":"SyncConfig"})";

// A socket pair whose far end echoes every byte back until closed.
struct Echo {
  int near_fd = -1;
  std::thread t;
  Echo() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    near_fd = fds[0];
    t = std::thread([fd = fds[1]] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(fd, buf + off, size_t(n - off));
          if (w <= 0) return;
          off += w;
        }
      }
      ::close(fd);
    });
  }
  ~Echo() {
    if (near_fd >= 0) ::shutdown(near_fd, SHUT_RDWR);
    t.join();
    if (near_fd >= 0) ::close(near_fd);
  }
};

void BM_BareUnixSocketRoundTrip(benchmark::State& state) {
  Echo echo;
  char buf[64];
  for (auto _ : state) {
    if (::write(echo.near_fd, kMessage.data(), kMessage.size()) != ssize_t(kMessage.size())) std::abort();
    size_t got = 0;
    while (got < kMessage.size()) {
      ssize_t n = ::read(echo.near_fd, buf + got, sizeof buf - got);
      if (n <= 0) std::abort();
      got += size_t(n);
    }
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_BareUnixSocketRoundTrip);

void BM_ConnectionRoundTrip(benchmark::State& state) {
  Echo echo;
  int fd = echo.near_fd;
  echo.near_fd = -1;  // the connection owns it now
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  libquendrix::ipc::Runtime rt;
  rt.block_on([&]() -> boost::asio::awaitable<int> {
    libquendrix::ipc::Connection conn(co_await boost::asio::this_coro::executor, fd);
    for (auto _ : state) {
      if (!co_await conn.send_frame(kMessage)) std::abort();
      auto f = co_await conn.next_frame();
      if (!f || f->view() != kMessage) std::abort();
      benchmark::DoNotOptimize(f);
    }
    ::shutdown(fd, SHUT_RDWR);
    co_return 0;
  }());
}
BENCHMARK(BM_ConnectionRoundTrip);

}  // namespace
