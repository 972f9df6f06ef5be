#include "libs/pvk_common/session_keys.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace pvk_common::tcp {
namespace {

using bytes_codec::Bytes;

// The independent peer: PyNaCl's keyed BLAKE2b and SecretBox. Reads one
// command per line and answers one hex line each:
//   derive SECRET DIRECTION SERVER_VERSION AGREED_VERSION CLIENT_PK SERVER_PK
//   seal KEY COUNTER PLAINTEXT
//   open KEY COUNTER SEALED          (answers "fail" when it does not open)
const char* kPeer = R"(
import sys, struct
import nacl.secret, nacl.hash, nacl.encoding, nacl.exceptions
def nonce(counter):
    return struct.pack('<Q', counter) + bytes(16)
for line in sys.stdin:
    w = line.split()
    if not w:
        continue
    if w[0] == 'derive':
        secret, d, sv, av, cpk, spk = w[1:]
        data = b'qvkx-spl' + bytes([int(d)]) + struct.pack('<II', int(sv), int(av)) + bytes.fromhex(cpk) + bytes.fromhex(spk)
        print(nacl.hash.blake2b(data, digest_size=32, key=bytes.fromhex(secret), encoder=nacl.encoding.RawEncoder).hex())
    elif w[0] == 'seal':
        box = nacl.secret.SecretBox(bytes.fromhex(w[1]))
        pt = bytes.fromhex(w[3]) if len(w) > 3 else b''
        print(box.encrypt(pt, nonce(int(w[2]))).ciphertext.hex())
    elif w[0] == 'open':
        box = nacl.secret.SecretBox(bytes.fromhex(w[1]))
        try:
            print(box.decrypt(bytes.fromhex(w[3]), nonce(int(w[2]))).hex() or '-')
        except nacl.exceptions.CryptoError:
            print('fail')
)";

std::vector<std::string> ask_peer(const std::vector<std::string>& commands) {
  std::string input;
  for (const auto& c : commands) input += c + "\n";
  qx_test::ProcessOutput out = qx_test::run_python(kPeer, {}, input);
  EXPECT_EQ(out.status, 0) << out.err;
  std::vector<std::string> lines;
  std::istringstream s(out.out);
  for (std::string line; std::getline(s, line);) lines.push_back(line == "-" ? "" : line);
  EXPECT_EQ(lines.size(), commands.size()) << out.err;
  lines.resize(commands.size());
  return lines;
}

std::string hex(std::span<const uint8_t> b) {
  return qx_test::to_hex(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
}
std::string hex(const Key& k) { return hex(std::span<const uint8_t>(k)); }

Key random_key() {
  Key k;
  randombytes_buf(k.data(), k.size());
  return k;
}

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  randombytes_buf(v.data(), n);
  return v;
}

Bytes from_hex_bytes(const std::string& h) { return Bytes::copy_of(qx_test::from_hex(h)); }

class SessionKeysTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

std::string derive_command(const Key& secret, int direction, const KeyExchangeTranscript& t) {
  return "derive " + hex(secret) + " " + std::to_string(direction) + " " +
         std::to_string(t.server_version) + " " + std::to_string(t.agreed_version) + " " +
         hex(t.client_public_key) + " " + hex(t.server_public_key);
}

// Both direction keys match PyNaCl's keyed BLAKE2b over the transcript, for
// several transcripts; every changed field (a version, the key order) changes
// both keys.
TEST_F(SessionKeysTest, DirectionKeysMatchPeer) {
  const Key secret = random_key();
  KeyExchangeTranscript base{random_bytes(32), random_bytes(32), 1, 1};
  std::vector<KeyExchangeTranscript> variants = {base};
  {
    auto t = base;
    t.server_version = 2;
    variants.push_back(t);
  }
  {
    auto t = base;
    t.agreed_version = 0;
    variants.push_back(t);
  }
  {
    auto t = base;
    std::swap(t.client_public_key, t.server_public_key);
    variants.push_back(t);
  }
  {
    auto t = base;
    t.server_version = 0x01020304;
    t.agreed_version = 0xFFFFFFFF;
    variants.push_back(t);
  }
  std::vector<std::string> commands;
  for (const auto& t : variants) {
    commands.push_back(derive_command(secret, 1, t));
    commands.push_back(derive_command(secret, 2, t));
  }
  const auto expected = ask_peer(commands);
  std::vector<std::string> seen;
  for (size_t i = 0; i < variants.size(); ++i) {
    SCOPED_TRACE(i);
    auto k1 = derive_direction_key(secret, kClientToServer, variants[i]);
    auto k2 = derive_direction_key(secret, kServerToClient, variants[i]);
    ASSERT_TRUE(k1.ok() && k2.ok());
    EXPECT_EQ(hex(*k1), expected[2 * i]);
    EXPECT_EQ(hex(*k2), expected[2 * i + 1]);
    seen.push_back(hex(*k1));
    seen.push_back(hex(*k2));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "two transcripts gave one key";
}

// Public keys of the wrong length are refused, and the shared secret is wiped
// by derive_session_keys on failure as on success.
TEST_F(SessionKeysTest, TranscriptKeyLengthsAndSecretWiping) {
  const std::vector<std::pair<size_t, size_t>> lengths = {{31, 32}, {32, 33}, {0, 32}, {32, 0}};
  for (auto [c, s] : lengths) {
    SCOPED_TRACE(testing::Message() << c << "/" << s);
    KeyExchangeTranscript t{random_bytes(c), random_bytes(s), 1, 1};
    Key secret = random_key();
    auto k = derive_direction_key(secret, 1, t);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().message(), "key exchange transcript has a public key of the wrong length");
    auto keys = derive_session_keys(secret, true, t);
    ASSERT_FALSE(keys.ok());
    EXPECT_EQ(keys.error().message(), "key exchange transcript has a public key of the wrong length");
    EXPECT_EQ(secret, Key{});
  }
  KeyExchangeTranscript t{random_bytes(32), random_bytes(32), 1, 1};
  Key secret = random_key();
  ASSERT_TRUE(derive_session_keys(secret, true, t).ok());
  EXPECT_EQ(secret, Key{});
}

// Client and server derive from the same transcript; each seals exactly what
// PyNaCl seals with its direction key and counter nonce (1, 2, 3, ...), and
// each opens what the other sealed. Counters advance independently.
TEST_F(SessionKeysTest, BothDirectionsMatchPeer) {
  const Key secret = random_key();
  KeyExchangeTranscript t{random_bytes(32), random_bytes(32), 1, 1};
  const std::string k1 = hex(*derive_direction_key(secret, 1, t));
  const std::string k2 = hex(*derive_direction_key(secret, 2, t));
  Key a = secret, b = secret;
  auto client = derive_session_keys(a, true, t);
  auto server = derive_session_keys(b, false, t);
  ASSERT_TRUE(client.ok() && server.ok());

  const std::vector<size_t> sizes = {0, 1, 15, 16, 17, 100, 5000};
  std::vector<std::vector<uint8_t>> plain;
  std::vector<std::string> commands;
  for (size_t i = 0; i < sizes.size(); ++i) {
    plain.push_back(random_bytes(sizes[i]));
    commands.push_back("seal " + k1 + " " + std::to_string(i + 1) + " " + hex(plain.back()));
    commands.push_back("seal " + k2 + " " + std::to_string(i + 1) + " " + hex(plain.back()));
  }
  const auto expected = ask_peer(commands);
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    Bytes up = client->encrypt(plain[i]);
    EXPECT_EQ(up.size(), sizes[i] + kSealOverhead);
    EXPECT_EQ(hex(up.span()), expected[2 * i]);
    Bytes down = server->encrypt(plain[i]);
    EXPECT_EQ(hex(down.span()), expected[2 * i + 1]);

    ASSERT_TRUE(server->decrypt(up).ok());
    EXPECT_EQ(up.to_vector(), plain[i]);
    ASSERT_TRUE(client->decrypt(down).ok());
    EXPECT_EQ(down.to_vector(), plain[i]);
  }
  EXPECT_EQ(client->send_counter(), sizes.size());
  EXPECT_EQ(client->receive_counter(), sizes.size());
  EXPECT_TRUE(client->has_receive_key());
}

// Frames sealed by the peer open in order; a replayed or reordered frame is
// refused with "decryption error", left unchanged, and still uses up its
// counter value, so the peer is out of step from then on.
TEST_F(SessionKeysTest, ReplayAndReorderRefused) {
  const Key secret = random_key();
  KeyExchangeTranscript t{random_bytes(32), random_bytes(32), 1, 1};
  const std::string k2 = hex(*derive_direction_key(secret, 2, t));
  std::vector<std::string> commands;
  for (int c = 1; c <= 4; ++c) commands.push_back("seal " + k2 + " " + std::to_string(c) + " " + hex(random_bytes(40)));
  const auto sealed = ask_peer(commands);

  struct Case {
    const char* name;
    std::vector<int> deliver;  // indexes into sealed (0 = counter 1)
    std::vector<bool> opens;
  };
  const Case cases[] = {
      {"in order", {0, 1, 2, 3}, {true, true, true, true}},
      {"replayed", {0, 0, 1, 2}, {true, false, false, false}},
      {"reordered", {0, 2, 1, 3}, {true, false, false, true}},
      {"one lost", {0, 2, 3}, {true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Key s = secret;
    auto client = derive_session_keys(s, true, t);
    ASSERT_TRUE(client.ok());
    for (size_t i = 0; i < c.deliver.size(); ++i) {
      Bytes frame = from_hex_bytes(sealed[c.deliver[i]]);
      const std::string before = frame.to_string();
      Status st = client->decrypt(frame);
      EXPECT_EQ(st.ok(), c.opens[i]) << "frame " << i;
      if (!st.ok()) {
        EXPECT_EQ(st.error().message(), "decryption error");
        EXPECT_EQ(st.error().kind(), IoKind::Other);
        EXPECT_EQ(frame.to_string(), before);
      } else {
        EXPECT_EQ(frame.size(), before.size() - kSealOverhead);
      }
      EXPECT_EQ(client->receive_counter(), i + 1);
    }
  }
}

// Received frames of 0 or 1 byte pass unopened and do not count; 2 to 15
// bytes cannot hold the authenticator and fail, counting. A sent frame is
// always sealed, so an empty one goes out as 16 bytes.
TEST_F(SessionKeysTest, ShortFrames) {
  Key s = random_key();
  SessionKeys keys = SessionKeys::single_key(s);
  struct Case {
    size_t len;
    bool opens;
    uint64_t counter_after;
  };
  const Case cases[] = {{0, true, 0}, {1, true, 0}, {2, false, 1}, {15, false, 2}, {16, false, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    Bytes frame = Bytes::copy_of(std::string(c.len, 'z'));
    Status st = keys.decrypt(frame);
    EXPECT_EQ(st.ok(), c.opens);
    EXPECT_EQ(frame.to_string(), std::string(c.len, 'z'));
    EXPECT_EQ(keys.receive_counter(), c.counter_after);
  }
  EXPECT_EQ(keys.encrypt({}).size(), kSealOverhead);
  EXPECT_EQ(keys.encrypt(std::vector<uint8_t>{7}).size(), 1 + kSealOverhead);
  EXPECT_EQ(keys.send_counter(), 2u);
}

// Single-key mode: the secret seals and opens in both directions with
// independent counters. After 3 frames sent and 1 received, the next frame
// is sealed with value 4 and the next frame opened is expected with value 2.
TEST_F(SessionKeysTest, SingleKeyModeCounters) {
  const Key secret = random_key();
  Key copy = secret;
  SessionKeys keys = SessionKeys::single_key(copy);
  EXPECT_EQ(copy, Key{});
  EXPECT_FALSE(keys.has_receive_key());
  const std::string k = hex(secret);
  const auto peer = ask_peer({"seal " + k + " 1 6869", "seal " + k + " 2 7468657265"});

  for (int i = 0; i < 3; ++i) (void)keys.encrypt(std::vector<uint8_t>{1, 2, 3});
  Bytes in1 = from_hex_bytes(peer[0]);
  ASSERT_TRUE(keys.decrypt(in1).ok());
  EXPECT_EQ(in1.to_string(), "hi");
  const std::vector<uint8_t> msg = {'f', 'o', 'u', 'r'};
  Bytes fourth = keys.encrypt(msg);
  EXPECT_EQ(ask_peer({"open " + k + " 4 " + hex(fourth.span())})[0], hex(msg));
  Bytes in2 = from_hex_bytes(peer[1]);
  ASSERT_TRUE(keys.decrypt(in2).ok());
  EXPECT_EQ(in2.to_string(), "there");
  EXPECT_EQ(keys.send_counter(), 4u);
  EXPECT_EQ(keys.receive_counter(), 2u);
}

// A moved-from SessionKeys is emptied; the moved-to one keeps sealing with
// the same key and counters.
TEST_F(SessionKeysTest, MoveKeepsState) {
  Key s1 = random_key();
  Key s2 = s1;
  SessionKeys a = SessionKeys::single_key(s1);
  SessionKeys reference = SessionKeys::single_key(s2);
  (void)a.encrypt(std::vector<uint8_t>{1});
  (void)reference.encrypt(std::vector<uint8_t>{1});
  SessionKeys b(std::move(a));
  const std::vector<uint8_t> msg = {9, 9, 9};
  EXPECT_EQ(b.encrypt(msg), reference.encrypt(msg));
}

}  // namespace
}  // namespace pvk_common::tcp
