// The secured handshake against the fake rendezvous server, one row per
// behaviour of the server.
#include "src/pvks_http/rendezvous_key.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/password_security.h"
#include "libs/pvk_common/socket_client_tcp.h"
#include "tests/fake_rendezvous/fake_rendezvous.h"
#include "tests/support/support.h"
#include "libs/pvk_common/log/detached.h"

namespace libquendrix::pvks_http {
namespace {

namespace asio = boost::asio;
namespace protos = pvk_common::protos;
using Exchange = qx_test::RendezvousBehaviour::Exchange;
using pvk_common::config::Config;

// Connects, runs the handshake and, when secured, one sealed NAT request:
// "secured, port N", "not secured", or the error.
std::string handshake(const qx_test::FakeRendezvous& server, const std::string& key) {
  asio::io_context io;
  // This text survives if the coroutine never sets a result, so a run that stalls early cannot
  // pass for one of the expected outcomes.
  std::string out = "not run";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await pvk_common::socket_client::connect_tcp(fmt::format("127.0.0.1:{}", server.port()), qx_test::scaled_ms(3000));
        if (!s) {
          out = "connect: " + s.error().message();
          co_return;
        }
        auto secured = co_await secure_rendezvous_stream(*s, key);
        if (!secured) {
          out = secured.error().message();
          co_return;
        }
        if (!*secured) {
          // The server's first frame is gone; nothing else arrives.
          auto next = co_await s->next_timeout(200);
          // Only a successful read without a frame counts as quiet; a read error or a late frame
          // gives the other text and fails the row.
          out = next.ok() && !*next ? "not secured" : "not secured, but a frame arrived";
          co_return;
        }
        protos::RendezvousMessage request;
        // The request goes through the same stream object, so a usable answer shows that both ends
        // hold the same session key and not merely that the handshake returned true.
        request.mut_nat_test_request().serial = 3;
        (void)co_await s->send(request);
        auto answer = co_await s->next_timeout(qx_test::scaled_ms(3000));
        if (!answer.ok() || !*answer) {
          out = "secured, no answer";
          co_return;
        }
        auto m = protos::RendezvousMessage::parse_from_bytes((**answer).span());
        out = m && m->has_nat_test_response() ? fmt::format("secured, port {}", m->nat_test_response().port)
                                              : "secured, garbled answer";
      },
      pvk_common::log::Detached{});
  // Returns once the coroutine has finished, which is why it may capture the locals and parameters
  // by reference.
  io.run();
  return out;
}

class Handshake : public ::testing::Test {
 protected:
  // Runs after the members are built, so the option is written with HOME already pointing at the
  // temporary directory. A fatal failure here skips the test body.
  void SetUp() override { ASSERT_TRUE(Config::set_option("allow-websocket", "").ok()); }
  // Must stay above env_: members are initialised in declaration order, and env_ reads this path.
  qx_test::TempDir home_;
  qx_test::EnvGuard env_{"HOME", home_.path().string()};
};

// Each row sets up one server behaviour and names the exact outcome text. The first four rows end
// secured and pin down the version mapping and when parameters are required; the others must end
// without a reply.
TEST_F(Handshake, ServerBehaviours) {
  qx_test::FakeRendezvous server;
  struct Case {
    const char* what;
    Exchange exchange;
    uint32_t version;
    bool signed_params;
    bool flag_bit;
    std::string want;
    // Compared only for rows that end secured.
    uint32_t reply_version;
  } cases[] = {
      {"version 0, no parameters", Exchange::Signed, 0, false, false, "secured, port 7", 0},
      {"version 7 with matching parameters", Exchange::Signed, 7, true, false, "secured, port 7", 1},
      {"version 1 without parameters", Exchange::Signed, 1, false, false, "secured, port 7", 1},
      {"the flag bit with matching parameters", Exchange::Signed, 0, true, true, "secured, port 7", 0},
      {"another message first", Exchange::OtherMessageFirst, 0, false, false, "not secured", 0},
      {"two keys", Exchange::TwoKeys, 0, false, false, "Handshake failed: invalid key exchange message", 0},
      {"another signer", Exchange::WrongSigner, 0, false, false, "Signature mismatch in key exchange", 0},
      {"a 31-byte key", Exchange::Short31, 0, false, false, "Wrong their public length in key exchange", 0},
      {"a 33-byte key", Exchange::Long33, 0, false, false, "Wrong their public length in key exchange", 0},
      {"the flag bit without parameters", Exchange::FlagWithoutParams, 0, false, true,
       "Missing or invalid signed key exchange parameters", 0},
      {"a mislabelled payload", Exchange::BadLabel, 0, true, false, "Missing or invalid signed key exchange parameters",
       0},
      {"parameters naming another version", Exchange::ParamsVersionDiffers, 1, true, false,
       "Key exchange version or public key does not match its signature", 0},
      {"parameters naming another key", Exchange::ParamsKeyDiffers, 0, true, false,
       "Key exchange version or public key does not match its signature", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qx_test::RendezvousBehaviour b;
    b.exchange = c.exchange;
    b.version = c.version;
    b.signed_params = c.signed_params;
    b.flag_bit = c.flag_bit;
    b.nat_port = 7;
    server.set(b);
    // One server serves all the rows and its list of replies keeps growing, so each row is judged
    // by the difference from this count.
    const size_t replies_before = server.replies().size();
    EXPECT_EQ(handshake(server, server.public_key()), c.want);
    const auto replies = server.replies();
    // Tests for a prefix, so "not secured" goes to the other branch.
    if (c.want.rfind("secured", 0) == 0) {
      ASSERT_EQ(replies.size(), replies_before + 1);
      const auto& reply = replies.back();
      ASSERT_EQ(reply.keys.size(), 2u);
      EXPECT_EQ(reply.keys[0].size(), 32u);
      // The 32-byte session key plus the 16-byte authentication tag that the box adds.
      EXPECT_EQ(reply.keys[1].size(), 48u);
      EXPECT_EQ(reply.version, c.reply_version);
      EXPECT_TRUE(reply.signed_params.empty());
    } else {
      EXPECT_EQ(replies.size(), replies_before);  // nothing sent
    }
  }
  // Every handshake makes a fresh ephemeral key.
  const auto replies = server.replies();
  // Compares the later replies with the first one; the four secured rows above supply the
  // material.
  for (size_t i = 1; i < replies.size(); ++i) EXPECT_NE(replies[i].keys[0], replies[0].keys[0]);
}

TEST_F(Handshake, TheKeyAndTheSilentServer) {
  qx_test::FakeRendezvous server;
  const std::string bad_key = "Handshake failed: invalid public key from rendezvous server";
  const std::string good = server.public_key();
  // 32 bytes encode to 44 Base64 characters, the last being padding, so this cuts the padding off
  // and the next line puts an invalid character in its place. Both fail before anything is read
  // from the stream.
  EXPECT_EQ(handshake(server, good.substr(0, 43)), bad_key);
  EXPECT_EQ(handshake(server, good.substr(0, 43) + "*"), bad_key);
  // Four characters decode to 3 bytes, so this reaches the length check and not the decoder's
  // failure.
  EXPECT_EQ(handshake(server, "AAAA"), bad_key);  // Base64, but not 32 bytes
  // Another valid key: the server's signature does not open.
  EXPECT_EQ(handshake(server, std::string(43, 'A') + "="), "Signature mismatch in key exchange");
  // The option "key" replaces the built-in key; empty, the built-in one applies.
  ASSERT_TRUE(Config::set_option("key", good).ok());
  EXPECT_EQ(rendezvous_public_key(), good);
  ASSERT_TRUE(Config::set_option("key", "").ok());
  const std::string builtin = rendezvous_public_key();
  EXPECT_EQ(builtin.size(), 44u);
  EXPECT_EQ(pvk_common::password_security::base64_decode(builtin).value_or(std::vector<uint8_t>()).size(), 32u);
  // The built-in key is well formed but is not the fake server's signing key, so the failure comes
  // from the signature and not from the key check.
  EXPECT_EQ(handshake(server, builtin), "Signature mismatch in key exchange");
  // A silent server: the wait's deadline.
  qx_test::RendezvousBehaviour silent;
  silent.exchange = Exchange::Silent;
  server.set(silent);
  // Replaces the 18-second default for the rest of this test; with a valid key and no first frame,
  // the read is the wait that runs out.
  sys::ScopedSource<RendezvousKeyEnv> env(rendezvous_key_env(), [](RendezvousKeyEnv& e) { e.handshake_wait_ms = 300; });
  EXPECT_EQ(handshake(server, good), "deadline has elapsed");
}

TEST(KeyExchangeParams, Decoding) {
  auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  const std::string key(32, 'k');
  // After the label come protobuf fields: 0x0a is field 1 with a length, 0x20 gives that length as
  // 32, and 0x10 is field 2 as a varint, here 7.
  const auto good = bytes("qvkx-params\x0a\x20" + key + "\x10\x07");
  auto p = decode_key_exchange_params(std::span<const uint8_t>(good));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->public_key.view(), key);
  EXPECT_EQ(p->version, 7u);
  // A repeated field overwrites; unknown fields are skipped.
  const auto repeated = bytes(std::string("qvkx-params\x10\x01\x18\x05\x10\x02", 17));
  ASSERT_TRUE(decode_key_exchange_params(std::span<const uint8_t>(repeated)));
  EXPECT_EQ(decode_key_exchange_params(std::span<const uint8_t>(repeated))->version, 2u);
  // In order: a label one character short, a label with a wrong last letter, a field that claims 5
  // bytes but has 2, field number 0, and wire type 6, which does not exist. The fourth needs an
  // explicit length of 13, since its zero byte would otherwise end the string. The split literal
  // keeps "ab" from being read as more hex digits.
  for (const auto& bad : {bytes("qvkx-param"), bytes("qvkx-paramz\x10\x01"), bytes("qvkx-params\x0a\x05" "ab"),
                          bytes(std::string("qvkx-params\x00\x01", 13)), bytes("qvkx-params\x0e")})
    EXPECT_FALSE(decode_key_exchange_params(std::span<const uint8_t>(bad)));
  // The handshake passes this value when the parameters' signature does not open.
  EXPECT_FALSE(decode_key_exchange_params(std::nullopt));
  // The label alone is an empty record.
  const auto empty = bytes("qvkx-params");
  EXPECT_TRUE(decode_key_exchange_params(std::span<const uint8_t>(empty)));
}

}  // namespace
}  // namespace libquendrix::pvks_http
