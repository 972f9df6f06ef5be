// Real peers started by tests: a program listening on a loopback port of its
// own, killed when its guard goes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libs/sys/unique_fd.h"
#include "tests/support/support.h"

namespace qx_test {

// A loopback port kept for a program this process is about to start (which
// must bind it itself), for as long as the reservation lives. The port lies
// below the kernel's range of ports it hands out (bind to port 0, outgoing
// connections), so nothing else on the machine is given it meanwhile; among
// runs of these tests the reservation is a name in the abstract socket
// namespace, freed by the kernel however the process ends. It was free (TCP
// and UDP on 127.0.0.1) when reserved.
class PortReservation {
 public:
  PortReservation();
  uint16_t port() const { return port_; }

 private:
  sys::UniqueFd name_;
  uint16_t port_ = 0;
};

// Starts the program with the arguments `argv_for` gives for a reserved
// loopback port; ready once that port takes connections (up to a scaled
// minute: a loaded machine starts some daemons slowly). A program that ends
// before (its port taken after all) is started again on another port.
class LoopbackDaemon {
 public:
  explicit LoopbackDaemon(const std::function<std::vector<std::string>(uint16_t)>& argv_for);
  ~LoopbackDaemon();
  LoopbackDaemon(LoopbackDaemon&& o) noexcept
      : reservation_(std::move(o.reservation_)), pid_(o.pid_), ready_(o.ready_) {
    o.pid_ = -1;
  }
  LoopbackDaemon(const LoopbackDaemon&) = delete;
  LoopbackDaemon& operator=(const LoopbackDaemon&) = delete;
  bool ready() const { return ready_; }
  uint16_t port() const { return reservation_.port(); }

 private:
  // Starts the program on the reserved port; whether it was ready there (false
  // with pid_ -1 when it ended first).
  bool start(const std::function<std::vector<std::string>(uint16_t)>& argv_for);

  PortReservation reservation_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A loopback TCP port that nothing listens on, held for the object's life: a
// socket bound to it without listening, so connections to it are refused and
// no other socket is given it.
class ClosedPort {
 public:
  explicit ClosedPort(const std::string& address = "127.0.0.1");
  uint16_t port() const { return port_; }

 private:
  sys::UniqueFd socket_;
  uint16_t port_ = 0;
};

// Whether a STUN server answers a binding request over UDP at `address` and
// `port` within the limit (scaled by the test time factor). A STUN daemon may take TCP connections (what
// LoopbackDaemon waits for) before its UDP listener is up.
bool stun_answers_udp(const std::string& address, uint16_t port,
                      std::chrono::milliseconds limit = std::chrono::seconds(15));

// tinyproxy (HTTP CONNECT) with an optional extra configuration line such as
// "BasicAuth user pass".
struct Tinyproxy {
  explicit Tinyproxy(const std::string& extra_config = "");
  TempDir dir;
  LoopbackDaemon daemon;
  bool ready() const { return daemon.ready(); }
  uint16_t port() const { return daemon.port(); }
};

// stunnel in front of a loopback port: TLS with the given certificate and key.
struct Stunnel {
  Stunnel(uint16_t backend_port, const std::string& cert, const std::string& key);
  TempDir dir;
  LoopbackDaemon daemon;
  bool ready() const { return daemon.ready(); }
  uint16_t port() const { return daemon.port(); }
};

// dante (SOCKS5) without authentication.
struct Dante {
  Dante();
  TempDir dir;
  LoopbackDaemon daemon;
  bool ready() const { return daemon.ready(); }
  uint16_t port() const { return daemon.port(); }
};

// The test certificates of tests/data/tls/make_certs.py, made once per process:
// ca.pem; server.pem and server.key (issued by it for localhost, 127.0.0.1,
// quendrix.net, their subdomains and those of quendrix-test.net);
// bad.pem and bad.key (self-signed, expired, for wrong.example).
struct TestCertificates {
  TempDir dir;
  std::string path(const char* name) const { return (dir / name).string(); }
};
const TestCertificates& test_certificates();

// Accepts one connection and echoes what it reads once.
boost::asio::awaitable<void> echo_once(boost::asio::ip::tcp::acceptor& acceptor);

// The scripted WebSocket server of tests/data/ws/ws_server.py (python3-websockets),
// over TLS with the given certificate and key when they are not empty.
struct WsServer {
  explicit WsServer(const std::string& cert = "", const std::string& key = "");
  LoopbackDaemon daemon;
  bool ready() const { return daemon.ready(); }
  uint16_t port() const { return daemon.port(); }
};

// Forwards every connection it accepts to a loopback port (or, with port 0,
// holds it open in silence), counting them, on a thread of its own; after
// `refuse_after` connections it stops listening, so later connects are refused.
class CountingRelay {
 public:
  explicit CountingRelay(uint16_t backend, int refuse_after = -1);
  ~CountingRelay();
  uint16_t port() const { return port_; }
  // The connections accepted, once the count reached `expected` (the relay's own
  // thread may still be taking the last one) or its deadline passed, and a moment more.
  int accepted(int expected) const;

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(std::shared_ptr<boost::asio::ip::tcp::socket> client);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  uint16_t backend_;
  int refuse_after_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace qx_test
