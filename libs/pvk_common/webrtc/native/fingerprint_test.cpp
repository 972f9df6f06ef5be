/*
 * Checks which fingerprints let a fixed certificate through. The first test writes fingerprint
 * lines into a small SDP text, has read_description parse it and passes the result to
 * certificate_matches, so a case can be refused at either stage. The second test builds the
 * fingerprints by hand, which brings names that the parser would turn away to the check itself.
 */
#include "libs/pvk_common/webrtc/native/fingerprint.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libs/pvk_common/webrtc/native/sdp.h"
#include "tests/support/support.h"

namespace pvk_common::webrtc::native {
namespace {

// A self-signed P-256 certificate made by `openssl req -x509`, and its digests
// as `openssl x509 -noout -fingerprint -<hash>` prints them (Python's hashlib
// over the DER gives the same).
constexpr const char* kMd5 = "72:D4:C1:95:44:12:47:D6:92:81:E2:72:B0:13:8A:6F";
constexpr const char* kSha1 = "2C:25:C5:34:BC:B7:8B:64:60:14:CF:97:80:11:8A:5D:0A:E2:F1:90";
constexpr const char* kSha224 = "E8:8B:E8:D5:18:59:60:11:3D:73:8F:FB:CE:F6:AC:99:2B:40:3D:3E:BE:D2:51:AC:33:D7:99:F1";
constexpr const char* kSha256 =
    "E3:D1:1C:DA:80:B3:10:75:87:12:B3:EA:05:BD:FF:9F:84:ED:B4:89:ED:AD:67:2D:0E:97:64:DC:D8:DA:53:5C";
constexpr const char* kSha384 =
    "73:DD:58:88:88:B7:6D:0C:8A:99:24:F4:77:25:C9:E5:63:90:E7:F9:A2:19:C7:A7:DF:17:63:C2:B0:F0:50:BC:70:28:26:EB:D6:CC:"
    "DC:CB:51:05:99:55:07:95:54:04";
constexpr const char* kSha512 =
    "5F:CB:1D:03:35:13:E4:C0:7A:43:D9:7E:36:7C:9A:DD:4B:8F:C7:B0:1F:05:16:E7:44:E4:E3:07:7E:CA:06:1C:74:59:72:36:B1:F8:"
    "12:91:5A:9E:A0:F0:27:AB:0F:3D:F0:21:26:3A:E2:CC:AE:5E:D5:55:97:41:AA:64:46:5B";

// Lets unique_ptr release the certificate through X509_free, as OpenSSL objects are reference
// counted and must not be deleted.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Free> fixture_certificate() {
  const std::string pem =
      qx_test::read_file(std::filesystem::path(QX_SOURCE_DIR) / "tests/data/webrtc/dtls/peer_cert.pem");
  // The memory BIO reads from pem without copying it, so pem has to outlive the BIO. The parsed
  // certificate stands on its own, and the BIO is freed at once. Text that does not parse gives a
  // null pointer, which the tests assert against.
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<X509, X509Free>(cert);
}

// The digest with its last hex digit changed.
std::string wrong(std::string digest) {
  // Any digit but 0 becomes 0, and 0 becomes 1, so the result always differs while its length
  // stays valid: a digest ending in 5C ends in 50. The input must not be empty.
  digest.back() = digest.back() == '0' ? '1' : '0';
  return digest;
}

std::string lower_case(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The fingerprint lines of a remote description, read as a peer's offer and
// then checked against the certificate.
TEST(Fingerprint, TheStrongestHashFunctionOfferedDecides) {
  auto cert = fixture_certificate();
  ASSERT_TRUE(cert);
  // RefusedAtRead means that read_description gives no description at all; RefusedAtCheck means
  // that it gives one whose fingerprints do not match the certificate.
  enum Outcome { Accepted, RefusedAtRead, RefusedAtCheck };
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // "algorithm value"
    Outcome outcome;
  };
  // Mixed cases pin down that only the strongest usable hash counts, in whatever order the lines
  // come: a right sha-1 does not make up for a wrong sha-256. The shortened sha-256 keeps 3 * 31 -
  // 1 = 92 characters, which is 31 bytes and their colons, so its length differs from the 32 bytes
  // computed.
  const std::vector<Case> cases = {
      {"the right sha-256", {std::string("sha-256 ") + kSha256}, Accepted},
      {"a wrong sha-256", {"sha-256 " + wrong(kSha256)}, RefusedAtCheck},
      {"the right md5 only", {std::string("md5 ") + kMd5}, RefusedAtRead},
      {"the right md5 beside a wrong sha-1", {std::string("md5 ") + kMd5, "sha-1 " + wrong(kSha1)}, RefusedAtCheck},
      {"a wrong sha-1 first, the right sha-256 second", {"sha-1 " + wrong(kSha1), std::string("sha-256 ") + kSha256},
       Accepted},
      {"an unknown hash function first, the right sha-256 second",
       {"sha-3-256 00:11:22", std::string("sha-256 ") + kSha256}, Accepted},
      {"the right sha-1, a wrong sha-256", {std::string("sha-1 ") + kSha1, "sha-256 " + wrong(kSha256)}, RefusedAtCheck},
      {"the right sha-256, a wrong sha-512", {std::string("sha-256 ") + kSha256, "sha-512 " + wrong(kSha512)},
       RefusedAtCheck},
      {"a wrong sha-256, then the right one", {"sha-256 " + wrong(kSha256), std::string("sha-256 ") + kSha256},
       Accepted},
      {"the right sha-256 cut short", {std::string("sha-256 ") + std::string(kSha256).substr(0, 3 * 31 - 1)},
       RefusedAtCheck},
      {"the right sha-256 under the sha-384 name", {std::string("sha-384 ") + kSha256}, RefusedAtCheck},
      {"the right sha-1 only", {std::string("sha-1 ") + kSha1}, Accepted},
      {"the right sha-224 only", {std::string("sha-224 ") + kSha224}, Accepted},
      {"the right sha-384, upper case", {std::string("sha-384 ") + kSha384}, Accepted},
      {"the right sha-384, lower case", {"sha-384 " + lower_case(kSha384)}, Accepted},
      {"the right sha-512, upper case", {std::string("SHA-512 ") + kSha512}, Accepted},
      {"the right sha-512, lower case", {"sha-512 " + lower_case(kSha512)}, Accepted},
      {"the right sha-512 beside a wrong sha-384", {"sha-384 " + wrong(kSha384), std::string("sha-512 ") + kSha512},
       Accepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sdp = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n";
    for (const auto& line : c.lines) sdp += "a=fingerprint:" + line + "\r\n";
    auto read = read_description(sdp);
    // A refused description holds no fingerprints, so the case ends here without the certificate
    // check.
    if (c.outcome == RefusedAtRead) {
      EXPECT_FALSE(read);
      continue;
    }
    // The assertion ends the whole test on failure, because the next line dereferences the
    // description.
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(certificate_matches(cert.get(), read->fingerprints), c.outcome == Accepted);
  }
}

TEST(Fingerprint, NothingUsableMatchesNothing) {
  auto cert = fixture_certificate();
  ASSERT_TRUE(cert);
  // Turns colon-separated hex into bytes. A step of 3 skips a pair and its colon; after the last
  // pair the step is 2, which lands on the terminator instead of beyond it.
  auto bytes = [](const char* hex) {
    std::vector<uint8_t> out;
    for (const char* p = hex; p[0] && p[1]; p += p[2] ? 3 : 2) out.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Fingerprint> fingerprints;
  };
  // The digests are right in the last two cases, so only the name can cause the refusal: md5 has
  // no rank, and "sha256" without its hyphen is not a name in the table.
  const std::vector<Case> cases = {
      {"none", {}},
      {"md5, the right digest", {{"md5", bytes(kMd5)}}},
      {"an unknown name with the right sha-256", {{"sha256", bytes(kSha256)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(certificate_matches(cert.get(), c.fingerprints));
  }
  // The same certificate and bytes pass under the proper name, which shows that the refusals above
  // do not come from the fixture or the hex conversion.
  EXPECT_TRUE(certificate_matches(cert.get(), std::vector<Fingerprint>{{"sha-256", bytes(kSha256)}}));
  // A null certificate is refused even beside a usable fingerprint.
  EXPECT_FALSE(certificate_matches(nullptr, std::vector<Fingerprint>{{"sha-256", bytes(kSha256)}}));
}

}  // namespace
}  // namespace pvk_common::webrtc::native
