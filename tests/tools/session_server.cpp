// A stand-in of the application's session server for whole-update tests. The
// tests copy it into a fake bundle as Contents/MacOS/<App>, so that its process
// carries the application's name and runs the installed program, as the
// active-session check of the update requires of its peer.
//
//   <App> --server
//       serves the user's main IPC channel at the path written in
//       Contents/Resources/session-socket (a "%u" there stands for the uid) and
//       answers every HasNoActiveConns with the word in
//       Contents/Resources/session-answer ("true" or "false"), read at each
//       request; TERM ends it
//   <App>
//       an application window: stays up until killed
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "src/ipc/message/data.h"
#include "src/ipc/transport/connection.h"
#include "libs/pvk_common/log/detached.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Local = asio::local::stream_protocol;
using libquendrix::ipc::Connection;
using libquendrix::ipc::Data;

namespace {

fs::path g_resources;

std::string resource(const std::string& name) {
  std::ifstream in(g_resources / name);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

asio::awaitable<void> answer(Connection conn) {
  for (;;) {
    auto request = co_await conn.next();
    if (!request || !*request) co_return;
    if (!std::holds_alternative<Data::HasNoActiveConns>((**request).v)) continue;
    const bool idle = resource("session-answer") == "true";
    auto sent = co_await conn.send(Data(Data::HasNoActiveConns{idle}));
    if (!sent) co_return;
  }
}

asio::awaitable<void> serve(asio::io_context& io, Local::acceptor& acceptor) {
  for (;;) {
    auto s = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(io, answer(Connection(io.get_executor(), s.release())), pvk_common::log::Detached{});
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_resources = fs::path(argv[0]).parent_path() / "../Resources";
  if (argc < 2 || std::string(argv[1]) != "--server") {
    for (;;) pause();
  }
  std::string path = resource("session-socket");
  if (const size_t at = path.find("%u"); at != std::string::npos) path.replace(at, 2, std::to_string(getuid()));
  if (path.empty()) {
    std::fprintf(stderr, "session_server: no socket path in %s\n", (g_resources / "session-socket").c_str());
    return 2;
  }
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  ::unlink(path.c_str());
  asio::io_context io(1);
  Local::acceptor acceptor(io, Local::endpoint(path));
  ::chmod(path.c_str(), 0666);
  asio::co_spawn(io, serve(io, acceptor), pvk_common::log::Detached{});
  io.run();
  return 0;
}
