// The TLS client configurations against a real TLS server (openssl s_server).
#include "libs/pvk_common/verifier.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include "libs/pvk_common/log/log.h"
#include "libs/sys/testing/fakes.h"
#include "tests/support/daemons.h"
#include "libs/pvk_common/log/detached.h"

namespace pvk_common::verifier {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const qx_test::TestCertificates& certs() { return qx_test::test_certificates(); }

// The daemon passes the port to the callback, so the command line is built there. Both names are
// looked up in the test certificate directory.
qx_test::LoopbackDaemon s_server(const char* cert, const char* key) {
  return qx_test::LoopbackDaemon([&](uint16_t port) {
    return std::vector<std::string>{"/usr/bin/openssl", "s_server", "-quiet", "-accept",
                                    fmt::format("127.0.0.1:{}", port), "-cert", certs().path(cert), "-key",
                                    certs().path(key)};
  });
}

// A client handshake with the configuration, presenting `name`: "" on success,
// else the failure's text.
std::string handshake(const ClientConfig& config, uint16_t port, const std::string& name, bool verify) {
  asio::io_context io;
  // A non-empty start value, so that only a completed handshake can give the empty string that
  // means success.
  std::string result = "not run";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ssl::stream<tcp::socket> tls(io, *config);
        co_await tls.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                asio::use_awaitable);
        // This has to come before the handshake, which runs on the same native handle. An error
        // here becomes the result and no handshake is attempted.
        if (Status st = prepare_client(tls.native_handle(), name, verify); !st) {
          result = st.error().message();
          co_return;
        }
        // as_tuple delivers a failure as a value instead of an exception, so the error text can
        // still be read from the live TLS handle.
        auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        result = ec ? handshake_error_text(tls.native_handle(), ec) : "";
      },
      pvk_common::log::Detached{});
  // Runs until the coroutine has ended, which keeps its by-reference captures of the locals and
  // arguments valid.
  io.run();
  return result;
}

// Puts a fake in place of the trust root source for the length of each test, so that the outcome
// depends on the roots a test sets and not on the machine's own.
class Verifier : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<sys::FakeTrustRoots>();
    // The fake has to exist before the scoped replacement is built around it, hence the optional
    // filled in here.
    roots_.emplace(sys::trust_roots(), fake_);
  }
  std::shared_ptr<sys::FakeTrustRoots> fake_;
  std::optional<sys::ScopedSource<sys::TrustRootSource>> roots_;
};

// One server and two configurations that differ in the accept-invalid flag and in whether the name
// is verified.
TEST_F(Verifier, AcceptingInvalidConnectsWhereVerifyingRefuses) {
  // Self-signed, expired and issued for another name.
  auto bad = s_server("bad.pem", "bad.key");
  ASSERT_TRUE(bad.ready());
  auto accepting = client_config(true);
  ASSERT_TRUE(accepting.ok());
  EXPECT_EQ(handshake(*accepting, bad.port(), "localhost", false), "");
  auto verifying = client_config(false);
  ASSERT_TRUE(verifying.ok());
  // Looks for the verification text itself, since any other failure, such as a refused connection,
  // would also give a non-empty result.
  EXPECT_NE(handshake(*verifying, bad.port(), "localhost", true).find("certificate verify failed"), std::string::npos);
}

// Moves the test CA through the root sources step by step: in none, in the platform store, then
// also among the system roots. The server stays the same, so a changed answer comes from the roots
// or the name asked for.
TEST_F(Verifier, RootsComeFromTheCompiledInSetAndTheSystemOnly) {
  auto good = s_server("server.pem", "server.key");
  ASSERT_TRUE(good.ready());
  // The public roots parsed (the set Debian ships holds well over a hundred).
  EXPECT_GT(builtin_anchor_count(), 100u);
  // The test CA is nowhere: refused. In the platform's store only: the built-in
  // TLS still refuses, the platform TLS accepts.
  auto verifying = client_config(false);
  ASSERT_TRUE(verifying.ok());
  EXPECT_NE(handshake(*verifying, good.port(), "localhost", true), "");
  fake_->platform.pem = {qx_test::read_file(certs().dir / "ca.pem")};
  // Built again because a configuration made before the roots changed would not show the effect of
  // the change.
  verifying = client_config(false);
  ASSERT_TRUE(verifying.ok());
  EXPECT_NE(handshake(*verifying, good.port(), "localhost", true), "");
  auto platform = platform_config(false);
  ASSERT_TRUE(std::holds_alternative<ClientConfig>(platform));
  EXPECT_EQ(handshake(std::get<ClientConfig>(platform), good.port(), "localhost", true), "");
  // The certificate covers the loopback address as well as the host name, so an IP address is
  // matched too.
  EXPECT_EQ(handshake(std::get<ClientConfig>(platform), good.port(), "127.0.0.1", true), "");
  // Another name than the certificate's is refused even with the root trusted.
  EXPECT_NE(handshake(std::get<ClientConfig>(platform), good.port(), "other.example", true), "");
  // Among the system's roots, loaded anew for each configuration: accepted.
  fake_->system.pem = fake_->platform.pem;
  verifying = client_config(false);
  ASSERT_TRUE(verifying.ok());
  EXPECT_EQ(handshake(*verifying, good.port(), "localhost", true), "");
}

TEST_F(Verifier, SystemRootLoadingErrorsAreAWarningNotAFailure) {
  fake_->system.errors = {"a.pem: Permission denied", "b.pem: \"unreadable\""};
  // The PEM framing is intact but the body cannot be decoded, so this covers a root that loads as
  // text and then fails to parse.
  fake_->system.pem = {"-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"};
  // Has to be in place before the configuration is built, since the warning is logged during that
  // call.
  log::Capture capture;
  EXPECT_TRUE(client_config(false).ok());
  // The errors are joined into one line as a quoted list, with inner quotes escaped: b.pem:
  // "unreadable" appears as "b.pem: \"unreadable\"".
  EXPECT_EQ(capture.find(R"(native root CA certificate loading errors: ["a.pem: Permission denied", "b.pem: \"unreadable\""])",
                         log::Level::Warn)
                .size(),
            1u);
  // Accepting invalid certificates loads no roots at all.
  EXPECT_TRUE(client_config(true).ok());
  // Still the single line from the first call: neither the undecodable root nor the accepting
  // configuration added another.
  EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(ServerName, DnsNamesAndIpAddresses) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"proxy.example", true}, {"under_score.example", true}, {"a-b.example.", true}, {"127.0.0.1", true},
      {"2001:db8::1", true},   {"-bad.example", false},       {"bad-.example", false}, {"a..b", false},
      {"", false},             {"1.2.3.999", false},          {"sp ace.example", false},
      {"x.", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_server_name(c.name), c.valid) << c.name;
  // A DNS label may have at most 63 characters, so 64 is the shortest length that is too long.
  EXPECT_FALSE(is_valid_server_name(std::string(64, 'a') + ".example"));
}

}  // namespace
}  // namespace pvk_common::verifier
