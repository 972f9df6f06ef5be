/*
 * Gives network tests their peers: real server programs spawned on loopback ports, and small
 * in-process ones built on Asio. For a spawned program, a port is reserved first, a callback turns
 * it into a command line (writing a config file where one is needed), and the program is then
 * probed over TCP until it accepts. A program that dies early is retried on another port, and the
 * destructor kills the whole process group. The relay instead runs coroutines on its own thread
 * and shares an accept count with the test thread.
 */
#include "tests/support/daemons.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "libs/pvk_common/log/detached.h"

extern char** environ;

namespace qx_test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Ports the kernel never hands out by itself: Linux gives ports from 32768 on
// (ip_local_port_range) to binds to port 0 and to outgoing connections.
constexpr int kFirstReservedPort = 20000;
constexpr int kLastReservedPort = 32767;

// Whether a socket of the type can bind 127.0.0.1:port now.
bool loopback_port_free(int type, uint16_t port) {
  sys::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

// Picks random candidates from the range, both ends included, and throws after 1000 misses. The
// port itself is left unbound so that a daemon can bind it; what stays held in name_ is a name
// derived from the number. The name is taken before the port is probed, and both TCP and UDP must
// be free.
PortReservation::PortReservation() {
  std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> ports(kFirstReservedPort, kLastReservedPort);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto candidate = uint16_t(ports(pick));
    sys::UniqueFd name = hold_abstract_name("qx-test-port-" + std::to_string(candidate));
    if (!name || !loopback_port_free(SOCK_STREAM, candidate) || !loopback_port_free(SOCK_DGRAM, candidate)) continue;
    name_ = std::move(name);
    port_ = candidate;
    return;
  }
  throw std::runtime_error("no free loopback port to reserve");
}

// The socket is bound but never listens, so TCP connects to the port are refused, while holding it
// keeps the port from being handed to others. The zeroed sin_port lets the kernel choose, and
// getsockname reads the choice back.
ClosedPort::ClosedPort(const std::string& address) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  if (!socket_ || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot bind a port on " + address);
  port_ = ntohs(addr.sin_port);
}

// Each round sends one request and polls about ten times, 10 ms apart, so a lost datagram is sent
// again. The deadline is checked between rounds only and can be overrun by about 100 ms. A reply
// counts if it comes from the server's own endpoint and has at least the 20 bytes of a STUN
// header; its content is not examined.
bool stun_answers_udp(const std::string& address, uint16_t port, std::chrono::milliseconds limit) {
  asio::io_context io;
  const asio::ip::udp::endpoint server(asio::ip::make_address(address), port);
  asio::ip::udp::socket socket(io, server.protocol());
  socket.non_blocking(true);
  // A binding request: type 0x0001, no attributes, the magic cookie, a fixed id.
  const std::string request("\x00\x01\x00\x00\x21\x12\xa4\x42qx-readiness", 20);
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    socket.send_to(asio::buffer(request), server, 0, ec);
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      char reply[512];
      asio::ip::udp::endpoint from;
      const size_t n = socket.receive_from(asio::buffer(reply), from, 0, ec);
      if (!ec && n >= 20 && from == server) return true;
    }
  }
  return false;
}

// Only a start that leaves pid_ negative is repeated. A program still running but not accepting
// when the wait runs out keeps its pid_, which ends the loop and leaves the kill to the
// destructor.
LoopbackDaemon::LoopbackDaemon(const std::function<std::vector<std::string>(uint16_t)>& argv_for) {
  // A program that ends before it is ready could not bind its port, as a rule
  // (a program from outside these tests took it): a few more ports are tried.
  for (int attempt = 0; attempt < 4 && !start(argv_for) && pid_ < 0; ++attempt) reservation_ = PortReservation();
}

bool LoopbackDaemon::start(const std::function<std::vector<std::string>(uint16_t)>& argv_for) {
  const uint16_t port = reservation_.port();
  std::vector<std::string> args = argv_for(port);
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // A process group of its own, so that helpers it forks go with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid; the kills of -pid_ rely on that.
  posix_spawnattr_setpgroup(&attr, 0);
  if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (pid_ <= 0) {
    pid_ = -1;
    return false;
  }
  // Long enough for a Python peer that imports a large stack on a loaded
  // machine; a daemon that ends meanwhile ends the wait.
  bool ended = false;
  wait_until(
      [&] {
        asio::io_context io;
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        ready_ = !ec;
        // Seen ended but not reaped yet, so that its group can still be told.
        siginfo_t info{};
        // WNOHANG also returns 0 when nothing has ended, so si_pid tells the two cases apart.
        // WNOWAIT leaves the child a zombie, which keeps its pid from being reused before the
        // group is killed.
        ended = !ready_ && ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
        if (!ready_ && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return ready_ || ended;
      },
      60000);
  if (ended) {
    ::kill(-pid_, SIGKILL);  // whatever it forked
    ::waitpid(pid_, nullptr, 0);
    // Tells the constructor to try another port and the destructor that nothing is left to kill.
    pid_ = -1;
  }
  return ready_;
}

LoopbackDaemon::~LoopbackDaemon() {
  // The guard matters: with a pid_ of 0 the kill would hit the test's own process group.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// The callback runs while daemon is being constructed, so dir must be constructed before it. The
// temporary ofstream closes at the end of its statement, so the config is complete before the
// program starts. The -d flag keeps tinyproxy in the foreground; otherwise the spawned process
// would exit and be taken for a failed start.
Tinyproxy::Tinyproxy(const std::string& extra_config)
    : daemon([&](uint16_t port) {
        const std::string conf = (dir / "tinyproxy.conf").string();
        std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                            << extra_config << "\n";
        return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf};
      }) {}

// Accepts TLS on the reserved port and passes the plain stream to backend_port. The cert and key
// arguments are file paths, written into the config as they stand.
Stunnel::Stunnel(uint16_t backend_port, const std::string& cert, const std::string& key)
    : daemon([&](uint16_t port) {
        const std::string conf = (dir / "stunnel.conf").string();
        std::ofstream(conf) << "foreground = yes\npid =\ndebug = 0\n[proxy]\naccept = 127.0.0.1:" << port
                            << "\nconnect = 127.0.0.1:" << backend_port << "\ncert = " << cert << "\nkey = " << key
                            << "\n";
        return std::vector<std::string>{"/usr/bin/stunnel4", conf};
      }) {}

Dante::Dante()
    : daemon([&](uint16_t port) {
        const std::string conf = (dir / "danted.conf").string();
        std::ofstream(conf) << "logoutput: /dev/null\ninternal: 127.0.0.1 port = " << port
                            << "\nexternal: lo\nclientmethod: none\nsocksmethod: none\n"
                               "client pass { from: 0/0 to: 0/0 }\nsocks pass { from: 0/0 to: 0/0 }\n";
        return std::vector<std::string>{"/usr/sbin/danted", "-f", conf, "-p", (dir / "danted.pid").string(), "-N", "1"};
      }) {}

// The first call runs the script and later calls share its result. If it throws, the static stays
// uninitialised and the next call tries again.
const TestCertificates& test_certificates() {
  // Never freed: the files stay for the whole process.
  static TestCertificates* made = [] {
    auto* c = new TestCertificates;
    ProcessOutput r =
        run_process({"/usr/bin/python3", data_path("tls/make_certs.py").string(), c->dir.path().string()});
    if (r.status != 0) throw std::runtime_error("make_certs.py failed: " + r.err);
    return c;
  }();
  return *made;
}

// Serves one connection and one read: of a 100-byte message, at most the first 64 bytes come back.
// The acceptor is held by reference and must outlive the coroutine.
asio::awaitable<void> echo_once(tcp::acceptor& acceptor) {
  auto [aec, peer] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  char buf[64];
  auto [rec, n] = co_await peer.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  if (!rec) co_await asio::async_write(peer, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
}

WsServer::WsServer(const std::string& cert, const std::string& key)
    : daemon([&](uint16_t port) {
        std::vector<std::string> args = {"/usr/bin/python3", data_path("ws/ws_server.py").string(), std::to_string(port)};
        // An empty cert leaves key out too, so the script gets the port alone.
        if (!cert.empty()) args.insert(args.end(), {cert, key});
        return args;
      }) {}

CountingRelay::CountingRelay(uint16_t backend, int refuse_after)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      port_(acceptor_.local_endpoint().port()),
      backend_(backend),
      refuse_after_(refuse_after) {
  // Spawned before the thread starts, because io_.run() returns at once when there is no work.
  asio::co_spawn(io_, accept_loop(), pvk_common::log::Detached{});
  thread_ = std::thread([this] { io_.run(); });
}

CountingRelay::~CountingRelay() {
  io_.stop();
  thread_.join();
}

// Returns the real count, which may be below expected after a timeout or above it. With 0
// expected, only the short pause is waited.
int CountingRelay::accepted(int expected) const {
  wait_until([&] { return accepted_.load() >= expected; }, 5000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for one too many to show
  return accepted_.load();
}

namespace {
// Copies one direction until a read or write fails, then passes the end of stream on with a
// half-close, so the opposite direction can still finish. The shared pointers keep both sockets
// alive until the last pump ends.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  char buf[16384];
  while (true) {
    auto [rec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  boost::system::error_code ec;
  to->shutdown(tcp::socket::shutdown_send, ec);
}
}  // namespace

asio::awaitable<void> CountingRelay::serve(std::shared_ptr<tcp::socket> client) {
  // With backend 0 the relay swallows whatever the client sends and never answers, until the
  // client closes.
  if (backend_ == 0) {
    char buf[256];
    while (true) {
      auto [ec, n] = co_await client->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }
  auto server = std::make_shared<tcp::socket>(io_);
  auto [ec] = co_await server->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend_),
                                             asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  asio::co_spawn(io_, pump(client, server), pvk_common::log::Detached{});
  co_await pump(server, client);
}

asio::awaitable<void> CountingRelay::accept_loop() {
  while (acceptor_.is_open()) {
    auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // With refuse_after_ 2, the second connection is still served but the listener closes, so a
    // third is refused. A value of 0 never matches, since the count is at least 1 here.
    if (++accepted_ == refuse_after_) acceptor_.close();
    asio::co_spawn(io_, serve(std::make_shared<tcp::socket>(std::move(s))), pvk_common::log::Detached{});
  }
}

}  // namespace qx_test
