// The libcurl transport as the service uses it: a module loaded on the first
// request, from the first of its candidate paths that exists. The peer is
// Python's own HTTP server on a loopback port.
#include "src/pvks_http/transport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/daemons.h"
#include "tests/support/support.h"

namespace libquendrix::pvks_http::http_client {
namespace {

// Python's HTTP server serving a folder with one file.
struct FileServer {
  qx_test::TempDir dir;
  qx_test::LoopbackDaemon daemon{[this](uint16_t port) {
    std::ofstream(dir / "hello.txt") << "hello from the peer\n";
    return std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind",
                                    "127.0.0.1", "--directory", dir.path().string()};
  }};
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}/{}", daemon.port(), path); }
};

// Installs a transport for the test's duration, then the one before it; the
// clients read their proxy setting from a scratch home.
struct ScopedTransport {
  explicit ScopedTransport(std::shared_ptr<Transport> t) : before(transport()) { set_transport(std::move(t)); }
  ~ScopedTransport() { set_transport(before); }
  std::shared_ptr<Transport> before;
  qx_test::TempDir home;
  qx_test::EnvGuard env{"HOME", home.path().string()};
};

std::string outcome(const HttpResult& r) {
  if (auto* e = std::get_if<HttpError>(&r)) return (e->request_level ? "request error: " : "error: ") + e->message;
  return std::get<Response>(r).status_text() + " " + std::get<Response>(r).body;
}

// The module built beside the service, found after a path that does not
// exist, performs real requests; a second request uses the module loaded.
TEST(ModuleTransport, LoadsTheFirstModuleThatExistsOnTheFirstRequest) {
  FileServer server;
  ASSERT_TRUE(server.daemon.ready());
  ScopedTransport scoped(make_module_transport({"/nonexistent/http_curl.so", QX_HTTP_MODULE_PATH}));
  const Client client = create_blocking_http_client(TlsType::Plain, false);
  EXPECT_EQ(outcome(client.send("GET", server.url("hello.txt"))), "200 OK hello from the peer\n");
  EXPECT_EQ(outcome(client.send("GET", server.url("missing.txt"))).rfind("404 File not found", 0), 0u);
}

TEST(ModuleTransport, MissingOrBrokenModuleFailsEachRequestClearly) {
  const std::string url = "http://127.0.0.1:9/x";
  {
    ScopedTransport scoped(make_module_transport({"/nonexistent/a/http_curl.so", "/nonexistent/b/http_curl.so"}));
    // Building a client does not fail; its request does, saying why.
    const Client client = create_blocking_http_client(TlsType::BuiltinTls, false);
    EXPECT_EQ(outcome(client.send("GET", url)),
              "error: error sending request for url (http://127.0.0.1:9/x): HTTP module not found (looked at "
              "/nonexistent/a/http_curl.so, /nonexistent/b/http_curl.so)");
  }
  qx_test::TempDir dir;
  const std::string junk = (dir / "http_curl.so").string();
  std::ofstream(junk) << "not a library";
  ScopedTransport scoped(make_module_transport({junk}));
  const std::string said = outcome(create_blocking_http_client(TlsType::Plain, false).send("GET", url));
  EXPECT_EQ(said.rfind("error: error sending request for url (http://127.0.0.1:9/x): Failed to load the HTTP module " +
                           junk + ": ",
                       0),
            0u)
      << said;
}

}  // namespace
}  // namespace libquendrix::pvks_http::http_client
