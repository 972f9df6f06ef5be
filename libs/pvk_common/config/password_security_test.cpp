/*
 * Checks the stored-secret functions against PyNaCl as a second implementation of the same box, in
 * both directions and for both layouts. The fixture pins the machine identifier and empties the
 * key-pair cache, so the expected keys are known; tests that need the fallback key fill the cache
 * themselves. Blobs travel to and from a Python process as hex. Other tests cover text that must
 * stay untouched, the length limit and data whose first byte is ambiguous.
 */
#include "libs/pvk_common/config/password_security.h"

#include <gtest/gtest.h>

#include "libs/pvk_common/config/identity.h"
#include "libs/pvk_common/log/log.h"
#include "libs/sys/current_user.h"
#include "libs/sys/machine_id.h"
#include "libs/sys/testing/fakes.h"
#include "tests/support/support.h"

namespace {

namespace ps = pvk_common::password_security;
using pvk_common::log::Capture;
using pvk_common::log::Level;

// 36 characters, longer than a key on purpose: the last four, "CDEF", must have no effect on it.
constexpr const char* kMachineId = "01234567-89AB-CDEF-0123-456789ABCDEF";
// The machine key: the identifier's first 32 bytes.
const std::string kMachineKeyHex = qx_test::to_hex(std::string(kMachineId).substr(0, 32));

// Fixed machine identifier, empty key-pair cache (unless a test fills it).
class StoredSecrets : public ::testing::Test {
 protected:
  // The fake source is installed by the initializer, before the reset in the body, so the next
  // lookup of the identifier goes to the fake.
  StoredSecrets()
      : guard_(sys::machine_id_source(), std::make_shared<sys::FakeMachineId>(kMachineId)) {
    pvk_common::reset_machine_id();
    set_cached_pair(std::nullopt);
  }
  // This body runs before guard_ is destroyed, so the cached state is dropped while the fake
  // source is still in place and nothing from this test carries over to the next.
  ~StoredSecrets() override {
    set_cached_pair(std::nullopt);
    pvk_common::reset_machine_id();
  }
  // Takes the same mutex as fallback_key_pair. Passing nullopt empties the cache, after which the
  // next fallback lookup goes to the identity file.
  static void set_cached_pair(std::optional<pvk_common::config::KeyPair> pair) {
    auto& cache = pvk_common::config::key_pair_cache();
    std::lock_guard lock(cache.mu);
    cache.pair = std::move(pair);
  }

  // Runs PyNaCl: `mode` is "seal" (current layout), "legacy" (zero nonce) or "open";
  // key and data in hex; prints the result in hex.
  static std::string nacl(const std::string& mode, const std::string& key_hex, const std::string& data_hex) {
    // PyNaCl's encrypt returns the nonce followed by the box, so one leading 0x01 completes the
    // current layout. The legacy mode takes `.ciphertext`, which leaves the nonce out. For
    // opening, bytes 1 to 24 are the nonce and the box starts at byte 25.
    static const char* script = R"(
import sys, nacl.secret, nacl.utils
mode, key, data = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
box = nacl.secret.SecretBox(key)
if mode == 'seal':
    out = b'\x01' + bytes(box.encrypt(data, nacl.utils.random(24)))
elif mode == 'legacy':
    out = box.encrypt(data, bytes(24)).ciphertext
else:
    assert data[0] == 1
    out = box.decrypt(data[25:], data[1:25])
print(out.hex())
)";
    auto r = qx_test::run_python(script, {mode, key_hex, data_hex});
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. After
    // a failed script the test goes on with whatever was printed.
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Builds the stored text around a blob made elsewhere, so decrypt_versioned_str can be tested
  // without encrypt_versioned_str.
  static std::string versioned(const std::string& blob_hex) {
    std::string raw = qx_test::from_hex(blob_hex);
    return "00" + ps::base64_encode({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
  }

 private:
  sys::ScopedSource<sys::MachineIdSource> guard_;
};

TEST_F(StoredSecrets, OurBlobsOpenWithPyNaCl) {
  // One byte, text with two-byte characters, and a secret exactly at the limit of 128 characters.
  for (std::string plain : {std::string("a"), std::string("pässwörd 123"), std::string(128, 'x')}) {
    auto text = ps::encrypt_versioned_str(plain);
    ASSERT_TRUE(text.ok());
    ASSERT_EQ(text->substr(0, 2), "00");
    auto blob = ps::base64_decode(text->substr(2));
    ASSERT_TRUE(blob);
    // 41 = 1 format byte + 24 nonce bytes + 16 authenticator bytes. The size is in bytes, not
    // characters: "pässwörd 123" has 12 characters but 14 bytes, which gives 55.
    EXPECT_EQ(blob->size(), plain.size() + 41);
    std::string blob_hex = qx_test::to_hex(std::string(blob->begin(), blob->end()));
    EXPECT_EQ(qx_test::from_hex(nacl("open", kMachineKeyHex, blob_hex)), plain);
  }
}

TEST_F(StoredSecrets, PyNaClBlobsOpenWithOurs) {
  const std::string plain = "secret \xE2\x82\xAC";
  const std::string pub(32, '\x5a');
  // The second member is the fallback key. It is 32 bytes long, so make_key uses it whole, without
  // cutting or padding.
  set_cached_pair(pvk_common::config::KeyPair{std::vector<uint8_t>(64, 7), std::vector<uint8_t>(pub.begin(), pub.end())});
  struct Case {
    const char* name;
    std::string mode;
    std::string key_hex;
  } cases[] = {
      {"current layout", "seal", kMachineKeyHex},
      {"legacy zero nonce", "legacy", kMachineKeyHex},
      {"current layout under the public key", "seal", qx_test::to_hex(pub)},
      {"legacy under the public key", "legacy", qx_test::to_hex(pub)},
  };
  // The first two cases open under the machine key. The last two fail there in both layouts and
  // open only on the second pass, with the cached public key. `store` stays false even for the
  // legacy layout, because it depends on the version text and not on the layout.
  for (const auto& c : cases) {
    auto d = ps::decrypt_versioned_str(versioned(nacl(c.mode, c.key_hex, qx_test::to_hex(plain))), "00");
    EXPECT_TRUE(d.decrypted) << c.name;
    EXPECT_FALSE(d.store) << c.name;
    EXPECT_EQ(d.text, plain) << c.name;
  }
}

TEST_F(StoredSecrets, WrongMachineKeyIsLeftAlone) {
  // Exactly 32 characters, since PyNaCl's SecretBox accepts no other key length.
  std::string other_key = qx_test::to_hex(std::string("FEDCBA98-7654-3210-FEDC-BA987654"));
  std::string foreign = versioned(nacl("seal", other_key, qx_test::to_hex("not for this machine")));
  auto d = ps::decrypt_versioned_str(foreign, "00");
  EXPECT_FALSE(d.decrypted);
  EXPECT_FALSE(d.store);  // looks encrypted: the caller must not overwrite it
  EXPECT_EQ(d.text, foreign);

  Capture cap;
  // Encrypting the foreign text again would bury it under a second layer, and one decryption would
  // then yield "00..." instead of the secret. It has to come back as it was.
  auto again = ps::encrypt_versioned_str(foreign);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, foreign);
  EXPECT_EQ(cap.find("Duplicate encryption!", Level::Error).size(), 1u);
}

TEST_F(StoredSecrets, BlobWrittenWithoutMachineIdOpensThroughFallbackKey) {
  const std::vector<uint8_t> pub(32, 0x33);
  // With the identifier unreadable, this public key takes its place as the key. Later the machine
  // key fails on that blob, and the fallback finds the same 32 bytes in the cache.
  set_cached_pair(pvk_common::config::KeyPair{std::vector<uint8_t>(64, 1), pub});
  std::string text;
  {
    sys::ScopedSource<sys::CurrentUserSource> user(sys::current_user_source(),
                                                   std::make_shared<sys::FakeCurrentUser>("someone"));
    sys::ScopedSource<sys::MachineIdSource> gone(sys::machine_id_source(),
                                                 std::make_shared<sys::FakeMachineId>("", sys::FailPlan::always()));
    pvk_common::reset_machine_id();
    text = *ps::encrypt_versioned_str("written while unreadable");
  }
  // Sealed under the public key, as PyNaCl confirms.
  auto blob = *ps::base64_decode(text.substr(2));
  EXPECT_EQ(qx_test::from_hex(nacl("open", qx_test::to_hex(std::string(pub.begin(), pub.end())),
                                   qx_test::to_hex(std::string(blob.begin(), blob.end())))),
            "written while unreadable");
  pvk_common::reset_machine_id();  // the identifier is readable again
  auto d = ps::decrypt_versioned_str(text, "00");
  EXPECT_TRUE(d.decrypted);
  EXPECT_EQ(d.text, "written while unreadable");
  // Without the key pair there is no fallback.
  set_cached_pair(std::nullopt);
  EXPECT_FALSE(ps::decrypt_versioned_str(text, "00").decrypted);
}

TEST_F(StoredSecrets, VersionedTextEdgeCases) {
  EXPECT_EQ(*ps::encrypt_versioned_str(""), "");
  auto d = ps::decrypt_versioned_str("", "00");
  EXPECT_EQ(d.text, "");
  EXPECT_FALSE(d.decrypted);
  EXPECT_FALSE(d.store);

  auto a = ps::encrypt_versioned_str("hello");
  auto b = ps::encrypt_versioned_str("hello");
  ASSERT_TRUE(a.ok() && b.ok());
  // 5 bytes of text + 41 make a 46-byte blob; Base64 turns that into 16 groups of 4 characters,
  // and the prefix adds 2: 66.
  EXPECT_EQ(a->size(), 66u);
  EXPECT_NE(*a, *b);  // a fresh nonce every time

  struct Case {
    std::string text;
    bool store;
  } plain_cases[] = {
      {"00", true},
      {"plain text", true},
      {"00" + std::string("AAAAAAAAAAAAAAAAAAAA"), true},  // 15 bytes: does not look encrypted
      {"00AAAAAAAAAAAAAAAAAAAAAA==", false},                // 16 bytes that do not open
      {"00AAAAAAAAAAAAAAAAAAAAAA", true},                   // padding missing: not Base64
      {"00AAAAAAAAAA AAAAAAAAAAAA==", true},                // white space is not skipped
  };
  // None of these opens, so `store` is simply the opposite of looks_encrypted. "00" alone already
  // fails the length test, which wants more than two bytes.
  for (const auto& c : plain_cases) {
    auto r = ps::decrypt_versioned_str(c.text, "00");
    EXPECT_FALSE(r.decrypted) << c.text;
    EXPECT_EQ(r.store, c.store) << c.text;
    EXPECT_EQ(r.text, c.text);
  }
  // Not looking encrypted, so it is encrypted rather than refused.
  auto short_one = ps::encrypt_versioned_str("00AAAAAAAAAAAAAAAAAAAA");
  ASSERT_TRUE(short_one.ok());
  // The decrypted text itself starts with "00", yet it is returned as it is: only one layer is
  // removed.
  EXPECT_EQ(ps::decrypt_versioned_str(*short_one, "00").text, "00AAAAAAAAAAAAAAAAAAAA");
}

TEST_F(StoredSecrets, TooLongSecretIsNeverStoredInClear) {
  std::string e_acute = "\xC3\xA9";
  std::string at_limit, over_limit;
  // Each "é" takes two bytes, so this is 256 bytes but 128 characters. It must pass, which shows
  // that the limit counts characters; the extra "x" makes 129.
  for (int i = 0; i < 128; ++i) at_limit += e_acute;
  over_limit = at_limit + "x";
  auto ok = ps::encrypt_versioned_str(at_limit);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ps::decrypt_versioned_str(*ok, "00").text, at_limit);

  Capture cap;
  auto refused = ps::encrypt_versioned_str(over_limit);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(cap.find("too long", Level::Error).empty());
  // Through the unchanged check too: the caller learns it and keeps its stored text.
  EXPECT_FALSE(ps::encrypt_unless_unchanged(over_limit, *ok).ok());
}

TEST_F(StoredSecrets, UnchangedSecretKeepsItsStoredText) {
  auto stored = ps::encrypt_versioned_str("pin-1234");
  ASSERT_TRUE(stored.ok());
  auto same = ps::encrypt_unless_unchanged("pin-1234", *stored);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, *stored);
  // One changed digit is enough for a new encryption, so the stored text must differ.
  auto changed = ps::encrypt_unless_unchanged("pin-1235", *stored);
  ASSERT_TRUE(changed.ok());
  EXPECT_NE(*changed, *stored);
  EXPECT_EQ(ps::decrypt_versioned_str(*changed, "00").text, "pin-1235");
  // The stored value equals the new one but is in clear, so it must be encrypted rather than kept.
  auto from_plain = ps::encrypt_unless_unchanged("pin-1234", "pin-1234");
  ASSERT_TRUE(from_plain.ok());
  EXPECT_EQ(ps::decrypt_versioned_str(*from_plain, "00").text, "pin-1234");
}

TEST_F(StoredSecrets, ShortDataWithFormatByteIsOnlyALegacyBox) {
  // Legacy boxes whose first byte happens to be 0x01: 40 bytes (only ever tried as
  // legacy) and 41 bytes (the current layout fails first, then legacy opens it).
  static const char* script = R"(
import sys, nacl.secret
box = nacl.secret.SecretBox(bytes.fromhex(sys.argv[1]))
for size in (24, 25):
    i = 0
    while True:
        pt = (b'%08d' % i) + b'x' * (size - 8)
        ct = box.encrypt(pt, bytes(24)).ciphertext
        if ct[0] == 1:
            print(pt.hex(), ct.hex())
            break
        i += 1
)";
  // A plaintext of 24 or 25 bytes plus the 16-byte authenticator gives boxes of 40 and 41 bytes.
  // The box starts with the authenticator, which changes with the counter in the plaintext, so the
  // script tries counters until the first byte is 0x01, about 256 tries on average.
  auto r = qx_test::run_python(script, {kMachineKeyHex});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string pt_hex, ct_hex;
  int n = 0;
  while (lines >> pt_hex >> ct_hex) {
    std::string ct = qx_test::from_hex(ct_hex);
    auto plain = pvk_common::config::symmetric_crypt({reinterpret_cast<const uint8_t*>(ct.data()), ct.size()}, false);
    ASSERT_TRUE(plain) << ct.size();
    EXPECT_EQ(std::string(plain->begin(), plain->end()), qx_test::from_hex(pt_hex));
    ++n;
  }
  // Guards against a loop that never ran: without this, empty output from the script would pass.
  EXPECT_EQ(n, 2);
}

}  // namespace
