#include "libs/pvk_common/webrtc/native/sdp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace pvk_common::webrtc::native {
namespace {

std::string aiortc(const std::string& name) {
  return qx_test::read_file(std::filesystem::path(QX_SOURCE_DIR) / "fuzz/corpus/sdp" / name);
}

// An offer and an answer as aiortc (Debian's python3-aiortc) wrote them: the
// older "DTLS/SCTP 5000" media line with "a=sctpmap", candidates inside.
TEST(SdpReader, ReadsWhatAiortcWrites) {
  auto offer = read_description(aiortc("aiortc_offer.sdp"));
  ASSERT_TRUE(offer) << offer.error().message();
  EXPECT_EQ(offer->ice_ufrag, "ukXC");
  EXPECT_EQ(offer->ice_pwd, "XRyBteRfISQ6Fx0zFO42IB");
  EXPECT_EQ(offer->fingerprint_algorithm, "sha-256");
  EXPECT_EQ(hex_colon(offer->fingerprint.data(), offer->fingerprint.size()),
            "C9:37:00:07:6E:B5:C2:5E:7C:7E:A3:68:EA:C9:C9:59:84:26:51:F2:03:5B:48:59:A2:59:2C:80:30:58:67:5B");
  EXPECT_EQ(offer->setup, Setup::ActPass);
  EXPECT_EQ(offer->mid, "0");
  EXPECT_EQ(offer->sctp_port, 5000);
  EXPECT_EQ(offer->max_message_size, 65536u);
  ASSERT_EQ(offer->candidates.size(), 1u);
  EXPECT_EQ(candidate_fields(offer->candidates[0]).size(), 8u);
  EXPECT_EQ(candidate_fields(offer->candidates[0])[4], "127.0.0.1");

  auto answer = read_description(aiortc("aiortc_answer.sdp"));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->ice_ufrag, "gIyp");
  EXPECT_EQ(answer->setup, Setup::Active);
}

TEST(SdpReader, RefusesWhatItCannotUse) {
  const std::string fp = "a=fingerprint:sha-256 AB:CD\r\n";
  const std::string media = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  const std::string creds = "a=ice-ufrag:u\r\na=ice-pwd:p\r\n";
  struct Case {
    const char* name;
    std::string sdp;
    const char* error;  // nullptr: accepted
  };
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
      EXPECT_TRUE(read) << read.error().message();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

TEST(SdpReader, MaxMessageSizeDefaultsAndZeroMeansAny) {
  const std::string base =
      "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n"
      "a=fingerprint:sha-256 AB\r\n";
  EXPECT_EQ(read_description(base)->max_message_size, 65536u);
  EXPECT_EQ(read_description(base + "a=max-message-size:0\r\n")->max_message_size, UINT64_MAX);
  EXPECT_EQ(read_description(base + "a=max-message-size:1048576\r\n")->max_message_size, 1048576u);
}

}  // namespace
}  // namespace pvk_common::webrtc::native
