// Switch-grant registration against the loopback HTTPS server as the API
// server; signatures checked with PyNaCl.
#include "src/pvks_http/sync/switch_grant.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <regex>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/config/password_security.h"
#include "libs/pvk_common/log/log.h"
#include "libs/sys/testing/fakes.h"
#include "src/pvks_http/http_client.h"
#include "tests/support/daemons.h"
#include "tests/support/https_server.h"
#include "libs/pvk_common/log/detached.h"

namespace libquendrix::pvks_http::sync {
namespace {

namespace log = pvk_common::log;
using pvk_common::config::Config;
using Reply = qx_test::HttpsServer::Reply;

constexpr const char* kPath = "/api/switch-grant";
// Shaped like a real code but fixed, so the Python check can recompute the verifier from the same
// text.
const std::string kCode = "3f2b8c1e-9d4a-4b6e-8f0a-1c2d3e4f5a6b";

// Checks a request body with PyNaCl and hashlib, independently of our code:
// the signature over the message the fields make, and the verifier of the code.
const char* kVerify = R"(
import base64, hashlib, json, sys
import nacl.signing
body = json.loads(sys.argv[1]); pk = base64.b64decode(sys.argv[2]); code = sys.argv[3]
h = base64.b64encode(hashlib.sha256(code.encode()).digest())
verifier = base64.b64encode(hashlib.sha256(b"switch-grant-verifier\0" + h).digest()).decode()
message = b"\0".join([b"switch-grant", body["id"].encode(), body["switch_code_verifier"].encode(), body["timestamp"].encode()])
nacl.signing.VerifyKey(pk).verify(message, base64.b64decode(body["signature"]))
print("ok" if body["switch_code_verifier"] == verifier and isinstance(body["timestamp"], str) else "verifier differs", end="")
)";

// Routes a public-looking host name to a local HTTPS server, with its own certificate authority,
// configuration directory and log filter, so the real request path runs without leaving the
// machine.
class SwitchGrant : public ::testing::Test {
 protected:
  void SetUp() override {
    trust_ = std::make_shared<sys::FakeTrustRoots>();
    // The test authority stands in for the system roots, so that the local server's certificate
    // can be verified.
    trust_->system.pem = {qx_test::read_file(qx_test::test_certificates().dir / "ca.pem")};
    roots_.emplace(sys::trust_roots(), trust_);
    const auto& c = qx_test::test_certificates();
    api_ = std::make_unique<qx_test::HttpsServer>(c.path("server.pem"), c.path("server.key"));
    http_env_.emplace(http_client::http_client_env(), [this](http_client::HttpClientEnv& e) {
      // Connections to the named host on port 443 go to the loopback port instead, while the URL
      // keeps its host name.
      e.connect_to = {fmt::format("api.quendrix-test.net:443:127.0.0.1:{}", api_->port())};
    });
    api_server("https://api.quendrix-test.net");
    ASSERT_TRUE(Config::set_socks(std::nullopt).ok());
  }
  // The override's function reaches api_ through this, so it is dropped while the server still
  // exists.
  void TearDown() override { http_env_.reset(); }
  static void api_server(const std::string& value) {
    ASSERT_TRUE(Config::set_option("api-server", value).ok());
    ASSERT_TRUE(Config::set_option("custom-rendezvous-server", "").ok());
    // The code under test reads these options through a cache, so without the reset it could still
    // see the previous values.
    pvk_common::ui_interface::reset_option_snapshot();
  }
  static std::vector<std::string> logged(const log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& l : capture.lines())
      if (l.target == "libquendrix::pvks_http::sync") out.push_back(l.message);
    return out;
  }
  static void run(const std::string& code) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, register_switch_grant(code), pvk_common::log::Detached{});
    // Blocks until the registration has finished, so requests and log lines can be counted
    // straight afterwards.
    io.run();
  }

  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
  std::shared_ptr<sys::FakeTrustRoots> trust_;
  std::optional<sys::ScopedSource<sys::TrustRootSource>> roots_;
  std::unique_ptr<qx_test::HttpsServer> api_;
  std::optional<sys::ScopedSource<http_client::HttpClientEnv>> http_env_;
};

// Each row gives the server's fixed answer, the number of requests it should cause and the
// expected log lines. Only a rejection with a usable time leads to a second request, and since the
// answer stays the same, that one is rejected too.
TEST_F(SwitchGrant, RepliesAndTheirOutcomes) {
  struct Case {
    const char* what;
    int status;
    std::string reply;
    size_t requests;
    std::vector<std::string> logged;
  } cases[] = {
      {"accepted", 200, R"({"accepted":true})", 1, {}},
      {"rejected with the server's time, twice", 200, R"({"accepted":false,"server_time":1700000000})", 2,
       {"Switch grant timestamp rejected, retrying with server time",
        "Failed to register switch grant after retrying with server time"}},
      {"rejected without a time", 200, R"({"accepted":false})", 1,
       {"Failed to register switch grant: rejected by server"}},
      {"a fractional time", 200, R"({"accepted":false,"server_time":1.5})", 1,
       {"Failed to register switch grant: rejected by server"}},
      {"a time beyond 64 bits", 200, R"({"accepted":false,"server_time":18446744073709551615})", 1,
       {"Failed to register switch grant: rejected by server"}},
      {"accepted is no boolean", 200, R"({"accepted":"yes"})", 1,
       {"Failed to register switch grant: missing accepted response"}},
      {"not an object", 200, R"([true])", 1, {"Failed to register switch grant: missing accepted response"}},
      {"not JSON", 200, "<html>", 1, {"Failed to register switch grant: invalid response: "}},
      {"a 404 page is judged by its body", 404, "not here", 1, {"Failed to register switch grant: invalid response: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api_->set("POST", kPath, {c.status, c.reply, "", Reply::Mode::Answer});
    // The server keeps the bodies of earlier rows, so the count is taken as a difference.
    const size_t before = api_->bodies("POST", kPath).size();
    log::Capture capture;
    run(kCode);
    const auto bodies = api_->bodies("POST", kPath);
    EXPECT_EQ(bodies.size() - before, c.requests);
    const auto lines = logged(capture);
    // Fatal on a mismatch, because the loop below indexes both lists by the same position.
    ASSERT_EQ(lines.size(), c.logged.size());
    // Compares prefixes, since the invalid response text goes on with a byte position that the
    // table leaves out.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.logged[i], 0), 0u) << lines[i];
  }
}

TEST_F(SwitchGrant, TheSignedBody) {
  // A rejection with a time is used on purpose, as it produces two bodies to compare: one with the
  // local clock and one with the server's.
  api_->set("POST", kPath, {200, R"({"accepted":false,"server_time":1700000000})", "", Reply::Mode::Answer});
  run(kCode);
  const auto bodies = api_->bodies("POST", kPath);
  ASSERT_EQ(bodies.size(), 2u);
  // Fixes the field order and the encodings: a 64-byte signature is 86 Base64 characters and two
  // padding signs, a 32-byte hash is 43 and one, and the timestamp is digits in quotes.
  const std::regex shape(
      R"re(^\{"id":"[^"]+","signature":"[A-Za-z0-9+/]{86}==","switch_code_verifier":"[A-Za-z0-9+/]{43}=","timestamp":"[0-9]+"\}$)re");
  const std::string pk = pvk_common::password_security::base64_encode(Config::get_key_pair().second);
  for (const auto& body : bodies) {
    EXPECT_TRUE(std::regex_match(body, shape)) << body;
    EXPECT_EQ(body.find(kCode), std::string::npos);  // the code itself never travels
    // The signature is checked against the device's public key by a separate implementation, so a
    // mistake shared by our signing and hashing code would still show.
    EXPECT_EQ(qx_test::run_python(kVerify, {body, pk, kCode}).out, "ok") << body;
  }
  // The retry carries the server's time and a new signature.
  EXPECT_NE(bodies[1].find(R"("timestamp":"1700000000")"), std::string::npos);
  // The part before the verifier holds the id and the signature. The id is the same in both
  // bodies, so a difference comes from the signature.
  EXPECT_NE(bodies[0].substr(0, bodies[0].find("switch_code")), bodies[1].substr(0, bodies[1].find("switch_code")));
  EXPECT_EQ(switch_code_verifier(kCode), switch_code_verifier(kCode));
}

// Registration must stop quietly when the API server is the public one, whether by default or by
// explicit setting: no request and not even a log line.
TEST_F(SwitchGrant, NoRequestWithoutAPrivateApiServer) {
  for (const char* value : {"", "https://api.quendrix.net"}) {
    SCOPED_TRACE(value);
    api_server(value);  // empty: the default server, on the public domain
    log::Capture capture;
    run(kCode);
    EXPECT_TRUE(logged(capture).empty());
  }
  // Checked after both values, because the server would have recorded a body from either run.
  EXPECT_TRUE(api_->bodies("POST", kPath).empty());
}

}  // namespace
}  // namespace libquendrix::pvks_http::sync
