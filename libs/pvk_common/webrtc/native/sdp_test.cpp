/*
 * Checks read_description against recorded descriptions and against small ones assembled from
 * string pieces. Most tests are tables: each row gives the input and the expected outcome, and
 * SCOPED_TRACE puts the row's name into a failure. Error messages are compared word for word, so
 * rewording one in the reader means changing it here as well. Parsed digests are printed back
 * through hex_colon, which makes the expected values readable and exercises that function too.
 */
#include "libs/pvk_common/webrtc/native/sdp.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace pvk_common::webrtc::native {
namespace {

// Reads a sample from the fuzz corpus directory, so editing or renaming a file there affects this
// test as well.
std::string aiortc(const std::string& name) {
  return qx_test::read_file(std::filesystem::path(QX_SOURCE_DIR) / "fuzz/corpus/sdp" / name);
}

// An offer and an answer as aiortc (Debian's python3-aiortc) wrote them: the
// older "DTLS/SCTP 5000" media line with "a=sctpmap", candidates inside.
TEST(SdpReader, ReadsWhatAiortcWrites) {
  auto offer = read_description(aiortc("aiortc_offer.sdp"));
  // ASSERT rather than EXPECT: the lines below dereference the result, which holds no description
  // after a failure.
  ASSERT_TRUE(offer) << offer.error().message();
  EXPECT_EQ(offer->ice_ufrag, "ukXC");
  EXPECT_EQ(offer->ice_pwd, "XRyBteRfISQ6Fx0zFO42IB");
  EXPECT_EQ(offer->fingerprint_algorithm, "sha-256");
  // The digest is stored as bytes, so this compares a round trip: text to bytes in the reader,
  // then back to upper-case text.
  EXPECT_EQ(hex_colon(offer->fingerprint.data(), offer->fingerprint.size()),
            "C9:37:00:07:6E:B5:C2:5E:7C:7E:A3:68:EA:C9:C9:59:84:26:51:F2:03:5B:48:59:A2:59:2C:80:30:58:67:5B");
  EXPECT_EQ(offer->setup, Setup::ActPass);
  EXPECT_EQ(offer->mid, "0");
  EXPECT_EQ(offer->sctp_port, 5000);
  EXPECT_EQ(offer->max_message_size, 65536u);
  // Must stop the test when it fails, since the next lines index element 0.
  ASSERT_EQ(offer->candidates.size(), 1u);
  // Foundation, component, transport, priority, address, port, "typ" and the type make eight. The
  // "candidate:" prefix is joined to the foundation and adds no field of its own.
  EXPECT_EQ(candidate_fields(offer->candidates[0]).size(), 8u);
  EXPECT_EQ(candidate_fields(offer->candidates[0])[4], "127.0.0.1");

  auto answer = read_description(aiortc("aiortc_answer.sdp"));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->ice_ufrag, "gIyp");
  // Differs from the ActPass default, so it shows that the attribute was really read.
  EXPECT_EQ(answer->setup, Setup::Active);
}

TEST(SdpReader, RefusesWhatItCannotUse) {
  // Two bytes are enough for the reader to accept the line, which keeps the rows short.
  const std::string fp = "a=fingerprint:sha-256 AB:CD\r\n";
  const std::string media = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  const std::string creds = "a=ice-ufrag:u\r\na=ice-pwd:p\r\n";
  struct Case {
    const char* name;
    std::string sdp;
    const char* error;  // nullptr: accepted
  };
  // Each refused row spoils one thing in an otherwise complete description, so the expected
  // message can come from that alone. In the row without a data-channel section, the credentials
  // and fingerprint follow an audio line and are skipped with it. "AB:C" runs out of digits,
  // "AB:CG" has a character that is not hex, and "AB:" ends after a colon. The last row's 70000
  // characters pass the limit of 65536.
  const std::vector<Case> cases = {
      {"complete", "v=0\r\n" + media + creds + fp, nullptr},
      {"session-level credentials and fingerprint", "v=0\r\n" + creds + fp + media, nullptr},
      {"no data-channel section", "v=0\r\nm=audio 9 RTP/AVP 0\r\n" + creds + fp,
       "remote description has no data-channel section"},
      {"no fingerprint", "v=0\r\n" + media + creds, "remote description carries no DTLS fingerprint"},
      {"no password", "v=0\r\n" + media + "a=ice-ufrag:u\r\n" + fp, "remote description carries no ICE credentials"},
      {"odd hex", "v=0\r\n" + media + creds + "a=fingerprint:sha-256 AB:C\r\n",
       "remote description's DTLS fingerprint is unreadable"},
      {"not hex", "v=0\r\n" + media + creds + "a=fingerprint:sha-256 AB:CG\r\n",
       "remote description's DTLS fingerprint is unreadable"},
      {"trailing colon", "v=0\r\n" + media + creds + "a=fingerprint:sha-256 AB:\r\n",
       "remote description's DTLS fingerprint is unreadable"},
      {"unknown setup", "v=0\r\n" + media + creds + fp + "a=setup:holdconn\r\n",
       "remote description's setup attribute is unknown: holdconn"},
      {"port zero", "v=0\r\n" + media + creds + fp + "a=sctp-port:0\r\n",
       "remote description's sctp-port is unreadable"},
      {"port past 65535", "v=0\r\n" + media + creds + fp + "a=sctp-port:70000\r\n",
       "remote description's sctp-port is unreadable"},
      {"size not a number", "v=0\r\n" + media + creds + fp + "a=max-message-size:lots\r\n",
       "remote description's max-message-size is unreadable"},
      {"too long", "v=0\r\n" + media + creds + fp + std::string(70000, 'x'), "remote description is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_description(c.sdp);
    if (!c.error) {
      // The streamed message is evaluated only when the expectation fails, so error() is not asked
      // of a successful read.
      EXPECT_TRUE(read) << read.error().message();
    } else {
      // Ends the whole test, not just this row, because error() is meaningful only on a failed
      // read.
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

// Every line of a usable hash function is kept, the section's over the
// session's; the strongest one's first line is the one renegotiation compares.
TEST(SdpReader, KeepsEveryUsableFingerprint) {
  // Placed ahead of the media line in every row, so the credentials are always the session's,
  // while the fingerprints vary by level.
  const std::string creds = "a=ice-ufrag:u\r\na=ice-pwd:p\r\n";
  const std::string media = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  // Builds fingerprint lines from "algorithm HEX" values. The row with a tab writes its line out
  // by hand, to control the separator itself.
  auto lines = [](std::vector<std::string> values) {
    std::string out;
    for (const auto& v : values) out += "a=fingerprint:" + v + "\r\n";
    return out;
  };
  // Exactly the number the reader allows. The values run from 00 to 0F, so a lost or reordered
  // line would show.
  std::vector<std::string> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(fmt::format("sha-256 {:02X}", i));
  struct Case {
    const char* name;
    std::string session;  // fingerprint lines at session level
    std::string section;  // and in the data-channel section
    // Always a lower-case algorithm and upper-case hex, however the input wrote them, since the
    // reader lowers the name and hex_colon prints capitals.
    std::vector<std::string> kept;  // "algorithm HEX", in order
    std::string strongest;
  };
  // Rows that carry garbage do so under hash functions the reader ignores, which shows that the
  // name is judged before the value is parsed. In the sha-384 and sha-512 row the first sha-512,
  // 02, stays the strongest although 04 follows. Seventeen session lines do no harm when the
  // section has its own, because the bound applies only to the level in use. Among sixteen equal
  // algorithms the first, 00, is chosen.
  const std::vector<Case> cases = {
      {"several lines", "", lines({"sha-1 AA:BB", "sha-256 CC:DD"}), {"sha-1 AA:BB", "sha-256 CC:DD"}, "sha-256 CC:DD"},
      {"unknown hash function ignored", "", lines({"sha-3-256 01:02", "sha-256 AB"}), {"sha-256 AB"}, "sha-256 AB"},
      {"unknown hash function with garbage ignored", "", lines({"x-hash not hex at all", "x-bare", "sha-1 0A"}),
       {"sha-1 0A"}, "sha-1 0A"},
      {"md5 and md2 ignored", "", lines({"md5 01:02", "sha-1 03", "md2 04", "md5 zz"}), {"sha-1 03"}, "sha-1 03"},
      {"mixed case hex", "", lines({"sha-256 aB:cD:Ef:09"}), {"sha-256 AB:CD:EF:09"}, "sha-256 AB:CD:EF:09"},
      {"upper case hash function", "", lines({"SHA-384 ab"}), {"sha-384 AB"}, "sha-384 AB"},
      {"sha-384 and sha-512", "", lines({"sha-384 01", "sha-512 02", "sha-224 03", "sha-512 04"}),
       {"sha-384 01", "sha-512 02", "sha-224 03", "sha-512 04"}, "sha-512 02"},
      {"tab after the hash function", "", "a=fingerprint:sha-256\tAB:CD\r\n", {"sha-256 AB:CD"}, "sha-256 AB:CD"},
      {"the section's over the session's", lines({"sha-512 01", "sha-256 02"}), lines({"sha-1 03"}), {"sha-1 03"},
       "sha-1 03"},
      {"the session's where the section has none", lines({"sha-1 01", "sha-256 02"}), "", {"sha-1 01", "sha-256 02"},
       "sha-256 02"},
      {"the session's beyond the bound, unused", lines(std::vector<std::string>(17, "sha-1 01")), lines({"sha-256 02"}),
       {"sha-256 02"}, "sha-256 02"},
      {"sixteen lines", "", lines(sixteen), sixteen, "sha-256 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_description("v=0\r\n" + creds + c.session + media + c.section);
    ASSERT_TRUE(read) << read.error().message();
    std::vector<std::string> kept;
    // Rebuilds each entry in the table's form, so that one comparison covers algorithm, digest,
    // order and count.
    for (const Fingerprint& f : read->fingerprints)
      kept.push_back(f.algorithm + " " + hex_colon(f.digest.data(), f.digest.size()));
    EXPECT_EQ(kept, c.kept);
    // The strongest one is held in fields of its own beside the list, so it needs its own check.
    EXPECT_EQ(read->fingerprint_algorithm + " " + hex_colon(read->fingerprint.data(), read->fingerprint.size()),
              c.strongest);
  }
}

TEST(SdpReader, RefusesADescriptionWithoutAUsableFingerprint) {
  // Everything a description needs except a fingerprint, and it ends inside the data-channel
  // section, so whatever a row appends belongs to that section.
  const std::string head =
      "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n";
  // Expected when fingerprint lines exist but none names a usable hash function. A description
  // with no such line at all gets a different message.
  const std::string none = "remote description carries no DTLS fingerprint of a usable hash function (sha-1 to sha-512)";
  const std::string unreadable = "remote description's DTLS fingerprint is unreadable";
  std::string seventeen;
  // Each line is valid by itself, so only the count, one above the bound of 16, can refuse the
  // description.
  for (int i = 0; i < 17; ++i) seventeen += "a=fingerprint:sha-256 AB\r\n";
  struct Case {
    const char* name;
    std::string sdp;
    std::string error;
  };
  // The empty "a=fingerprint:" still counts as a line, with an empty algorithm that is not usable.
  // The session's sha-256 does not rescue a section holding only md5. A known algorithm with a bad
  // or empty value refuses everything, whether the good sha-256 line comes before or after it.
  const std::vector<Case> cases = {
      {"md5 only", head + "a=fingerprint:md5 72:D4:C1:95:44:12:47:D6:92:81:E2:72:B0:13:8A:6F\r\n", none},
      {"md2 only", head + "a=fingerprint:md2 01:02\r\n", none},
      {"md5 and md2", head + "a=fingerprint:MD5 01:02\r\na=fingerprint:md2 03:04\r\n", none},
      {"unknown hash functions only", head + "a=fingerprint:sha-3-256 01\r\na=fingerprint:blake2 02\r\n", none},
      {"no value", head + "a=fingerprint:\r\n", none},
      {"the section's unusable line hides the session's",
       "v=0\r\na=fingerprint:sha-256 AB\r\n" + head + "a=fingerprint:md5 01\r\n", none},
      {"an unreadable sha-1 beside a good sha-256", head + "a=fingerprint:sha-256 AB:CD\r\na=fingerprint:sha-1 AB:X\r\n",
       unreadable},
      {"a known hash function without a value", head + "a=fingerprint:sha-512\r\na=fingerprint:sha-256 AB\r\n",
       unreadable},
      {"a space inside the value", head + "a=fingerprint:sha-256 AB:C d\r\n", unreadable},
      {"seventeen lines", head + seventeen, "remote description carries too many DTLS fingerprints"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_description(c.sdp);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
  }
}

TEST(SdpReader, MaxMessageSizeDefaultsAndZeroMeansAny) {
  // Complete without a size attribute, so each expectation below differs from it only in the
  // appended line.
  const std::string base =
      "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n"
      "a=fingerprint:sha-256 AB\r\n";
  EXPECT_EQ(read_description(base)->max_message_size, 65536u);
  // Zero must not come out as a limit of 0 bytes, which would forbid every message.
  EXPECT_EQ(read_description(base + "a=max-message-size:0\r\n")->max_message_size, UINT64_MAX);
  // Above the 65536 default, so a peer can raise the limit, not only lower it.
  EXPECT_EQ(read_description(base + "a=max-message-size:1048576\r\n")->max_message_size, 1048576u);
}

}  // namespace
}  // namespace pvk_common::webrtc::native
