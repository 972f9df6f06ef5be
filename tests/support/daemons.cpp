#include "tests/support/daemons.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qx_test {

namespace asio = boost::asio;
using asio::ip::tcp;

uint16_t free_loopback_port() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

LoopbackDaemon::LoopbackDaemon(const std::function<std::vector<std::string>(uint16_t)>& argv_for)
    : port_(free_loopback_port()) {
  std::vector<std::string> args = argv_for(port_);
  std::vector<char*> argv;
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
  posix_spawnattr_setpgroup(&attr, 0);
  if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  for (int i = 0; i < 200 && pid_ > 0 && !ready_; ++i) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    ready_ = !ec;
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

LoopbackDaemon::~LoopbackDaemon() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

Tinyproxy::Tinyproxy(const std::string& extra_config)
    : daemon([&](uint16_t port) {
        const std::string conf = (dir / "tinyproxy.conf").string();
        std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                            << extra_config << "\n";
        return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf};
      }) {}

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

asio::awaitable<void> echo_once(tcp::acceptor& acceptor) {
  auto [aec, peer] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  char buf[64];
  auto [rec, n] = co_await peer.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  if (!rec) co_await asio::async_write(peer, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
}

}  // namespace qx_test
