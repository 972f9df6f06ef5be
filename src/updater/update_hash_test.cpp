// Verification of the signed release metadata; signatures made independently
// with PyNaCl from a fixed test seed.
#include "src/updater/update_hash.h"

#include <gtest/gtest.h>

#include "libs/pvk_common/config/password_security.h"
#include "src/updater/test_release.h"
#include "tests/support/support.h"

namespace libquendrix::updater {
namespace {

// Ends in a slash, so artifact() can append a bare file name to it. policy() passes the same
// string as the release prefix, which puts every URL built by artifact() inside the release.
const std::string kPrefix = "https://releases.quendrix.net/quendrix/quendrix/releases/download/v1.4.2/";
// Has the shape of a SHA-256 digest, 64 lower-case hex digits. No file is hashed in these tests,
// so the form is what counts.
const std::string kDigest = std::string(64, 'a');

using test_release::sign;

// Inserts its arguments unescaped. A caller can therefore pass a backslash and an n as two
// characters and have the JSON parser turn them into a line break. The extra text follows the last
// member, so it must begin with its own comma.
std::string signature_json(const std::string& sig, const std::string& key_id = "test-key",
                           const std::string& extra = "") {
  return R"({"schema_version":1,"algorithm":"ed25519","key_id":")" + key_id + R"(","signature":")" + sig + "\"" +
         extra + "}";
}

// Architecture and format are fixed to what policy() asks for, so the platform argument alone
// decides whether the entry is selected. The suffix goes on the URL and not on the file name,
// which lets a case spoil the one and leave the other valid.
std::string artifact(const std::string& platform, const std::string& file_name, const std::string& url_suffix = "",
                     const std::string& sha = kDigest) {
  return R"({"platform":")" + platform + R"(","arch":"x86_64","format":"dmg","url":")" + kPrefix + file_name +
         url_suffix + R"(","file_name":")" + file_name + R"(","size":1234,"sha256":")" + sha + "\"}";
}

// Takes the artifact list as raw text: objects joined by commas, or an empty string for an empty
// list. The defaults agree with policy(), so a case overrides just the member it wants refused.
std::string metadata(const std::string& artifacts, const std::string& version = "1.4.2",
                     const std::string& release = "v1.4.2", const std::string& key_id = "test-key",
                     const std::string& app = "quendrix", const std::string& package = "quendrix") {
  return R"({"schema_version":1,"app":")" + app + R"(","package_id":")" + package + R"(","version":")" + version +
         R"(","release_id":")" + release + R"(","published_at":"2026-12-01T00:00:00Z","signature_key_id":")" +
         key_id + R"(","artifacts":[)" + artifacts + "]}";
}

class UpdateMetadataTest : public ::testing::Test {
 protected:
  // Must live as long as the test: policy() fetches the trusted keys anew at each verify(), and
  // the accepted cases need test-key to be among them.
  test_release::TrustTestSigner signer_;
  static UpdateVerificationPolicy policy() {
    UpdateVerificationPolicy p;
    p.expected_version = "1.4.2";
    p.release_id = "v1.4.2";
    p.platform = "macos";
    p.arch = "x86_64";
    p.format = "dmg";
    p.trusted_keys = trusted_update_keys();
    p.release_prefix = kPrefix;
    return p;
  }
  // Flattens both outcomes into one string, "ok " and the URL or the error message, so that a
  // table can hold the expected result of either kind.
  static std::string verify(const std::string& meta, const std::string& sig_json) {
    auto r = update_hash::verify_update_metadata(meta, sig_json, policy());
    return r ? "ok " + r->url : r.error().message();
  }
};

// Signs one good document, then varies the signature record or the document around it. Each case
// expects the message of the particular check that stops it, so a refusal for another reason fails
// the test.
TEST_F(UpdateMetadataTest, EveryRule) {
  const std::string good = metadata(artifact("macos", "Quendrix-1.4.2.dmg") + "," + artifact("windows", "Q.exe"));
  const std::string sig = sign(good);
  // 64 signature bytes make 22 groups of four characters, 88 in all, the last two being padding.
  // Cutting the text to 86 characters therefore removes the padding and no data.
  ASSERT_EQ(sig.size(), 88u);
  auto bytes = *pvk_common::password_security::base64_decode(sig);
  auto with_last = [&](uint8_t b) {
    auto copy = bytes;
    // Byte 63 is the top byte of the little-endian scalar in an Ed25519 signature. The group order
    // is slightly above 2^252, so that byte is at most 16 in a valid scalar; 32 sets bit 253 and
    // puts it out of range whatever the other bytes hold.
    copy[63] = b;
    return pvk_common::password_security::base64_encode(copy);
  };
  std::string trailing_bits = sig;
  trailing_bits[85] = trailing_bits[85] == 'A' ? 'B' : 'A';  // the last data character's unused bits
  struct Case {
    const char* what;
    std::string meta;
    std::string sig;
    std::string want;
  } cases[] = {
      {"good", good, signature_json(sig), "ok " + kPrefix + "Quendrix-1.4.2.dmg"},
      {"members in another order", good,
       R"({"signature":")" + sig + R"(","key_id":"test-key","algorithm":"ed25519","schema_version":1,"x":[]})",
       "ok " + kPrefix + "Quendrix-1.4.2.dmg"},
      {"the array form", good, R"([1,"ed25519","test-key",")" + sig + "\"]", "ok " + kPrefix + "Quendrix-1.4.2.dmg"},
      {"signature JSON broken", good, "{", "invalid update signature JSON"},
      {"a duplicate member", good, signature_json(sig, "test-key", R"(,"key_id":"x")"), "invalid update signature JSON"},
      {"an array of 3", good, R"([1,"ed25519","test-key"])", "invalid update signature JSON"},
      {"schema 2", good, R"({"schema_version":2,"algorithm":"ed25519","key_id":"test-key","signature":")" + sig + "\"}",
       "unsupported update signature schema version"},
      {"another algorithm", good,
       R"({"schema_version":1,"algorithm":"rsa","key_id":"test-key","signature":")" + sig + "\"}",
       "unsupported update signature algorithm"},
      {"padding missing", good, signature_json(sig.substr(0, 86)), "invalid update signature base64"},
      {"a line break inside", good, signature_json(sig.substr(0, 40) + "\\n" + sig.substr(40)),
       "invalid update signature base64"},
      {"non-zero trailing bits", good, signature_json(trailing_bits), "invalid update signature base64"},
      {"63 bytes", good,
       signature_json(pvk_common::password_security::base64_encode(std::vector<uint8_t>(bytes.begin(), bytes.end() - 1))),
       "invalid update signature length or encoding"},
      {"65 bytes", good,
       signature_json([&] {
         // 65 bytes also encode to 88 characters, with one padding character instead of two. The
         // text length alone cannot tell them from 64, so this case needs the decoded length to be
         // checked.
         auto longer = bytes;
         longer.push_back(0);
         return pvk_common::password_security::base64_encode(longer);
       }()),
       "invalid update signature length or encoding"},
      {"last byte 32", good, signature_json(with_last(32)), "invalid update signature bytes"},
      {"unknown key", good, signature_json(sig, "other-key"), "unsupported update signature key"},
      {"a flipped byte", metadata(artifact("macos", "Quendrix-1.4.3.dmg") + "," + artifact("windows", "Q.exe")),
       signature_json(sig), "invalid update metadata signature"},
      {"a final newline added", good + "\n", signature_json(sig), "invalid update metadata signature"},
      {"signed by another key", good, signature_json(sign(good, std::string(64, '8'))),
       "invalid update metadata signature"},
  };
  // Compares no more characters than the expected text has, so a message may carry further detail
  // after it.
  for (const auto& c : cases) EXPECT_EQ(verify(c.meta, c.sig).substr(0, c.want.size()), c.want) << c.what;
}

// Covers the checks on the content of the metadata. An entry for another platform must be valid
// too: the linux artifact named "a/b" spoils a document whose macos entry is good.
TEST_F(UpdateMetadataTest, MetadataRules) {
  // Signs every variant afresh, so the signature matches and the refusal has to come from the
  // content.
  auto run = [&](const std::string& meta) { return verify(meta, signature_json(sign(meta))); };
  const std::string mac = artifact("macos", "Quendrix-1.4.2.dmg");
  struct Case {
    const char* what;
    std::string meta;
    std::string want;
  } cases[] = {
      {"not JSON", "nonsense", "invalid update metadata JSON"},
      {"a duplicate member", metadata(mac).substr(0, metadata(mac).size() - 1) + R"(,"app":"quendrix"})",
       "invalid update metadata JSON"},
      {"a missing member", R"({"schema_version":1})", "invalid update metadata JSON"},
      {"schema 2", [&] {
         std::string m = metadata(mac);
         // The 18 characters replaced are the quoted member name, 16 with its quotes, the colon
         // and the digit.
         m.replace(m.find("\"schema_version\":1"), 18, "\"schema_version\":2");
         return m;
       }(),
       "unsupported update metadata schema version"},
      {"key id mismatch", metadata(mac, "1.4.2", "v1.4.2", "test-key-2"), "update metadata signature key id mismatch"},
      {"app", metadata(mac, "1.4.2", "v1.4.2", "test-key", "other"), "update metadata app mismatch"},
      {"package", metadata(mac, "1.4.2", "v1.4.2", "test-key", "quendrix", "other"),
       "update metadata package id is not allowed"},
      {"version", metadata(mac, "1.4.3"), "update metadata version mismatch"},
      {"release id", metadata(mac, "1.4.2", "1.4.2"), "update metadata release id mismatch"},
      {"a bad file name on another platform", metadata(mac + "," + artifact("linux", "a/b")),
       "invalid update artifact file name"},
      {"two matches", metadata(mac + "," + mac), "multiple matching update artifacts found"},
      {"none", metadata(artifact("linux", "Q.deb")), "matching update artifact not found"},
      {"an empty list", metadata(""), "matching update artifact not found"},
      {"a query on the URL", metadata(artifact("macos", "Q.dmg", "?x=1")),
       "update artifact URL must not contain query or fragment"},
      {"a short digest", metadata(artifact("macos", "Q.dmg", "", std::string(63, 'a'))), "invalid update artifact sha256"},
      {"an upper-case digest", metadata(artifact("macos", "Q.dmg", "", std::string(64, 'A'))), "ok "},
  };
  // For the upper-case digest the expected text is just "ok ", which accepts any URL after it.
  for (const auto& c : cases) EXPECT_EQ(run(c.meta).substr(0, c.want.size()), c.want) << c.what;
}

// Calls the artifact check without signature or selection, which allows the release prefix to be
// left out.
TEST(UpdateArtifactRules, ValidateDirectly) {
  const std::optional<std::string> prefix = kPrefix;
  auto check = [&](UpdateArtifact a, std::optional<std::string> p) {
    auto st = update_hash::validate_artifact(a, p);
    return st ? std::string("ok") : st.error().message();
  };
  // Initialised by position, so the values must follow the member order of UpdateArtifact.
  UpdateArtifact a{"macos", "x86_64", "dmg", kPrefix + "Q.dmg", "Q.dmg", 1, kDigest};
  EXPECT_EQ(check(a, prefix), "ok");
  auto other = a;
  other.url = "https://elsewhere.example/Q.dmg";
  EXPECT_EQ(check(other, prefix), "update artifact URL is outside expected release prefix");
  // Without a prefix the host is free, but the checks on the form of the URL and its last path
  // segment still apply, as the next cases show.
  EXPECT_EQ(check(other, std::nullopt), "ok");
  other.url = "https://u:p@elsewhere.example/Q.dmg";
  EXPECT_EQ(check(other, std::nullopt), "signed update artifact URL must be an HTTPS URL without credentials");
  // The file name is still Q.dmg, so the last segment R.dmg disagrees with it.
  other.url = "https://elsewhere.example/R.dmg";
  EXPECT_EQ(check(other, std::nullopt), "update artifact URL basename mismatch");
  other.url = "not a url";
  EXPECT_EQ(check(other, std::nullopt), "invalid update artifact URL");
  // The URL keeps ending in Q.dmg, so these names would also fail the basename comparison. The
  // expected message shows that the form of the name is judged first.
  for (const char* bad : {"", ".", "..", "a b", "a/b", "a:b"}) {
    auto named = a;
    named.file_name = bad;
    EXPECT_EQ(check(named, prefix), "invalid update artifact file name") << bad;
  }
}

}  // namespace
}  // namespace libquendrix::updater
