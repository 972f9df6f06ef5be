/*
 * Checks the endpoint text format and the session key lookup with tables of inputs and expected
 * results. The encoding tests compare exact texts first, then send descriptions through
 * encode_endpoint, decode_endpoint and read_session_description to see what the other side would
 * read. The key tests cover where a fingerprint may stand and separate parser errors from a failed
 * lookup. Tables put the offending input into each failure message, since many cases share one
 * loop.
 */
#include "libs/pvk_common/webrtc/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pvk_common::webrtc {
namespace {

// The messages are compared word for word, so rewording one in decode_endpoint means changing it
// here as well.
constexpr const char* kFormat = "Invalid WebRTC endpoint format";
constexpr const char* kBase64 = "Failed to decode Base64 SDP";
constexpr const char* kUtf8 = "Failed to convert decoded bytes to UTF-8";

// Base64 texts below were produced with Python's base64 module.
TEST(DecodeEndpoint, PrefixBase64AndUtf8Rules) {
  struct Case {
    std::string endpoint;
    const char* error;  // null: decodes to `text`
    std::string text;
  };
  const std::vector<Case> cases = {
      {"webrtc://e30=", nullptr, "{}"},
      {"webrtc://w6k=", nullptr, "\xC3\xA9"},
      {"webrtc://QQ==", nullptr, "A"},
      {"webrtc://", nullptr, ""},
      // The prefix: exact, case-sensitive, two slashes; shorter texts.
      {"WEBRTC://e30=", kFormat, ""},
      {"Webrtc://e30=", kFormat, ""},
      {"webrtc:/e30=", kFormat, ""},
      {"webrtc:/", kFormat, ""},
      {"webrtc", kFormat, ""},
      {"", kFormat, ""},
      {" webrtc://e30=", kFormat, ""},
      // Canonical standard Base64 only.
      {"webrtc://e30", kBase64, ""},        // padding missing
      {"webrtc://QQ=", kBase64, ""},        // padding short
      {"webrtc://QQ===", kBase64, ""},      // padding too long
      {"webrtc://QR==", kBase64, ""},       // unused bits not zero
      {"webrtc://e30=e30=", kBase64, ""},   // data after the padding
      {"webrtc://-_8=", kBase64, ""},       // URL-safe alphabet
      {"webrtc://e30=\n", kBase64, ""},     // trailing line break
      {"webrtc://eyJz\nZHAiOiJ2PTBcclxuIiwidHlwZSI6Im9mZmVyIn0=", kBase64, ""},  // line break inside
      {"webrtc://eyJz\r\nZHAiOiJ2PTBcclxuIiwidHlwZSI6Im9mZmVyIn0=", kBase64, ""},
      {"webrtc:// e30=", kBase64, ""},
      {"webrtc://e3 0=", kBase64, ""},
      // Decoded bytes that are not UTF-8.
      {"webrtc:////4=", kUtf8, ""},   // FF FE
      {"webrtc://wA==", kUtf8, ""},   // C0: a lead byte with nothing after it
      {"webrtc://7aCA", kUtf8, ""},   // ED A0 80: a surrogate
  };
  for (const auto& c : cases) {
    auto got = decode_endpoint(c.endpoint);
    if (c.error == nullptr) {
      // ASSERT rather than EXPECT, because the next line dereferences the result; a failure
      // therefore ends the test at the first such row.
      ASSERT_TRUE(got.ok()) << c.endpoint << ": " << got.error().message();
      EXPECT_EQ(*got, c.text) << c.endpoint;
    } else {
      ASSERT_FALSE(got.ok()) << c.endpoint;
      EXPECT_EQ(got.error().message(), c.error) << c.endpoint;
      // Callers can tell these errors from others by kind, so all three messages must come with
      // InvalidInput.
      EXPECT_EQ(got.error().kind(), IoKind::InvalidInput) << c.endpoint;
    }
  }
}

TEST(EncodeEndpoint, GoldenTextsWithAndWithoutIcePolicy) {
  // The input mixes what normalising has to handle: bare LF endings, a candidate line and an end
  // marker to drop, a look-alike "a=candidates-foo" to keep, and a last line with no line break
  // that must gain CR LF.
  const SessionDescription answer{
      SdpType::Answer,
      "v=0\na=candidate:1 1 UDP 2122252735 192.0.2.1 40000 typ host\na=candidates-foo\na=end-of-candidates\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel"};
  auto open = encode_endpoint(answer, false);
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(*open,
            "webrtc://eyJpY2VfcG9saWN5IjoiYWxsIiwic2RwIjoidj0wXHJcbmE9Y2FuZGlkYXRlcy1mb29cclxubT1hcHBsaWNhdGlvbiA5IFVE"
            "UC9EVExTL1NDVFAgd2VicnRjLWRhdGFjaGFubmVsXHJcbiIsInR5cGUiOiJhbnN3ZXIifQ==");
  // Decoding the golden text again shows the JSON in readable form, including the member order
  // that the Base64 hides.
  auto open_json = decode_endpoint(*open);
  ASSERT_TRUE(open_json.ok());
  EXPECT_EQ(*open_json,
            R"({"ice_policy":"all","sdp":"v=0\r\na=candidates-foo\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n","type":"answer"})");

  // A relay-only side leaves out "ice_policy", so the object starts with "sdp".
  auto relay = encode_endpoint({SdpType::Offer, "v=0\n"}, true);
  ASSERT_TRUE(relay.ok());
  EXPECT_EQ(*relay, "webrtc://eyJzZHAiOiJ2PTBcclxuIiwidHlwZSI6Im9mZmVyIn0=");  // {"sdp":"v=0\r\n","type":"offer"}
}

// The sent column is what the receiver reads after JSON unescaping, so it checks line handling and
// escaping together. The longest row keeps names that only resemble a candidate line: one without
// a colon, a plural, a suffix, a capital letter and a leading space. Its "a=end-of-candidates-x"
// line is dropped, as that prefix is matched without a terminator.
TEST(EncodeEndpoint, SdpLinesNormalisedAndCandidatesStripped) {
  struct Case {
    std::string sdp;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\n", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n"},
      {"v=0\r\ns=-\r\n", "v=0\r\ns=-\r\n"},
      {"v=0\r\ns=-", "v=0\r\ns=-\r\n"},        // last line without LF kept
      {"v=0\n\ns=-\n", "v=0\r\n\r\ns=-\r\n"},  // an empty line in between is a line
      {"a=x\r\r\n", "a=x\r\r\n"},              // only one CR goes
      {"a=x\r", "a=x\r\r\n"},                  // no LF, so no CR removed
      {"", ""},
      {"a=candidate:1 1 UDP 1 192.0.2.1 1 typ host\r\na=end-of-candidates\r\n", ""},
      {"v=0\r\n"
       "a=candidate:1 1 UDP 2122252735 192.0.2.1 40000 typ host\r\n"
       "a=candidate\r\n"
       "a=candidates:1\r\n"
       "a=candidate-x:1\r\n"
       "a=Candidate:2 1 UDP 1 192.0.2.1 1 typ host\r\n"
       " a=candidate:3 1 UDP 1 192.0.2.1 1 typ host\r\n"
       "a=end-of-candidates\r\n"
       "a=end-of-candidates-x\r\n"
       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
       "a=candidate:4 1 UDP 1 192.0.2.1 1 typ host",
       "v=0\r\n"
       "a=candidate\r\n"
       "a=candidates:1\r\n"
       "a=candidate-x:1\r\n"
       "a=Candidate:2 1 UDP 1 192.0.2.1 1 typ host\r\n"
       " a=candidate:3 1 UDP 1 192.0.2.1 1 typ host\r\n"
       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"},
  };
  for (const auto& c : cases) {
    // The policy must not influence the SDP, so both settings expect the same text.
    for (bool relay_only : {false, true}) {
      auto endpoint = encode_endpoint({SdpType::Offer, c.sdp}, relay_only);
      ASSERT_TRUE(endpoint.ok()) << c.sdp;
      auto text = decode_endpoint(*endpoint);
      ASSERT_TRUE(text.ok()) << c.sdp;
      auto description = read_session_description(*text);
      ASSERT_TRUE(description.ok()) << c.sdp << ": " << description.error().message();
      EXPECT_EQ(description->sdp, c.sent) << c.sdp;
    }
  }
}

TEST(EncodeEndpoint, RoundTripForEveryTypeAndPolicy) {
  // Already in CR LF form and without candidates, so encoding must return it unchanged. The
  // fingerprint line carries quotes, a backslash, a tab and a two-byte UTF-8 character to exercise
  // JSON string escaping.
  const std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
      "a=fingerprint:sha-256 0F:A1:\"quoted\"\\\t\xC3\xA9\r\na=sctp-port:5000\r\n";
  for (SdpType type : {SdpType::Offer, SdpType::Pranswer, SdpType::Answer, SdpType::Rollback}) {
    for (bool relay_only : {false, true}) {
      auto endpoint = encode_endpoint({type, sdp}, relay_only);
      ASSERT_TRUE(endpoint.ok());
      EXPECT_TRUE(endpoint->starts_with("webrtc://"));
      auto text = decode_endpoint(*endpoint);
      ASSERT_TRUE(text.ok());
      // The member is first in name order, so a prefix test is enough to tell whether it was
      // written.
      EXPECT_EQ(text->starts_with(R"({"ice_policy":"all",)"), !relay_only) << *text;
      auto back = read_session_description(*text);
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(back->type, type);
      EXPECT_EQ(back->sdp, sdp);
    }
  }
}

// Encoding has to fail here because a JSON string cannot hold the byte FF.
TEST(EncodeEndpoint, RefusesSdpThatIsNotUtf8) {
  EXPECT_FALSE(encode_endpoint({SdpType::Offer, "v=0\r\ns=\xFF\r\n"}, false).ok());
  // Invalid bytes on a dropped candidate line do not matter.
  EXPECT_TRUE(encode_endpoint({SdpType::Offer, "v=0\r\na=candidate:\xFF\r\n"}, false).ok());
}

TEST(ReadSessionDescription, MembersAndErrors) {
  // The defaults let a failing row stop after the flag; rows that also check the message fill type
  // and sdp with empty braces, which are not looked at when ok is false.
  struct Case {
    std::string json;
    bool ok;
    SdpType type = SdpType::Offer;
    std::string sdp = {};
    std::string error = {};  // checked when not empty
  };
  // Accepted rows show that member order, unknown members and surrounding spaces do not matter,
  // and that an empty "sdp" is allowed. Refused rows include missing, repeated and wrongly typed
  // members, type names in the wrong case, non-objects, trailing text and truncated or empty
  // input.
  const std::vector<Case> cases = {
      {R"({"type":"pranswer","sdp":"v=0\r\n"})", true, SdpType::Pranswer, "v=0\r\n"},
      {R"({"sdp":"x","ice_policy":"relay","extra":[1,{"a":null}],"type":"rollback"})", true, SdpType::Rollback, "x"},
      {R"( {"type":"answer","sdp":""} )", true, SdpType::Answer, ""},
      {R"({"sdp":"x"})", false, {}, {}, "missing field `type`"},
      {R"({"type":"offer"})", false, {}, {}, "missing field `sdp`"},
      {R"({"type":"Offer","sdp":"x"})", false},
      {R"({"type":"unspecified","sdp":"x"})", false},
      {R"({"type":"Unspecified","sdp":"x"})", false},
      {R"({"type":1,"sdp":"x"})", false},
      {R"({"type":"offer","sdp":null})", false},
      {R"({"type":"offer","sdp":"x","sdp":"y"})", false},
      {R"(["offer","x"])", false},
      {R"("offer")", false},
      {R"({"type":"offer","sdp":"x"} {})", false},
      {R"({"type":"offer","sdp":"x")", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = read_session_description(c.json);
    // Stops before the members are read if the outcome is not the expected one.
    ASSERT_EQ(got.ok(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(got->type, c.type) << c.json;
      EXPECT_EQ(got->sdp, c.sdp) << c.json;
    } else if (!c.error.empty()) {
      EXPECT_EQ(got.error().message(), c.error) << c.json;
    }
  }
}

TEST(SessionKey, FingerprintLocationRules) {
  // A head that parses without a fingerprint, so each row is decided by the attributes and
  // sections appended to it.
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const std::string app = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  const std::string fp1 = "a=fingerprint:sha-256 AB:cd:01:EF\r\n";
  const std::string fp2 = "a=fingerprint:sha-1 22:22\r\n";
  const std::string fp3 = "a=fingerprint:sha-512 33:33\r\n";
  // An attribute without a colon: it counts as the first fingerprint of its level but supplies no
  // key.
  const std::string bare = "a=fingerprint\r\n";
  constexpr const char* kNotFound = "SDP fingerprint attribute not found";
  struct Case {
    std::string sdp;
    std::string key;  // empty: not found
  };
  // For example, head + bare + fp1 finds nothing: the valueless attribute ends the session-level
  // search before fp1 is reached, and there is no media section to fall back on. Adding app + fp2
  // gives "sha-1 22:22".
  const std::vector<Case> cases = {
      {head + fp1 + app + fp2, "sha-256 AB:cd:01:EF"},     // session level first, verbatim
      {head + fp1 + fp2, "sha-256 AB:cd:01:EF"},
      {head + app + fp2 + fp3, "sha-1 22:22"},
      {head + audio + fp1, ""},                            // only in an audio section
      {head + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n" + fp1, ""},
      {head + audio + fp1 + app + fp2, "sha-1 22:22"},
      {head + bare + app + fp2, "sha-1 22:22"},            // valueless session attribute skipped
      {head + bare + fp1, ""},                             // ... and ends the session-level search
      {head + bare + fp1 + app + fp2, "sha-1 22:22"},
      {head + app + bare + fp2 + app + fp3, "sha-512 33:33"},  // next section after a valueless one
      {head + app + bare + fp2, ""},
      {head + "a=fingerprint:\r\n" + app + fp2, "sha-1 22:22"},  // an empty value is no value
      {head + "a=Fingerprint:sha-1 00\r\na=fingerprints:sha-1 00\r\n", ""},
      {head + "m=Application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" + fp1, ""},
      {"v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nt=0 0\na=fingerprint:sha-256 0A:0B\n", "sha-256 0A:0B"},  // bare LF
      {head, ""},
  };
  for (const auto& c : cases) {
    auto got = session_key_from_sdp(c.sdp);
    if (c.key.empty()) {
      ASSERT_FALSE(got.ok()) << c.sdp;
      EXPECT_EQ(got.error().message(), kNotFound) << c.sdp;
    } else {
      ASSERT_TRUE(got.ok()) << c.sdp << ": " << got.error().message();
      EXPECT_EQ(*got, c.key) << c.sdp;
    }
  }
}

TEST(SessionKey, UnparsableSdpIsAParseError) {
  // In order: no line, a line too short, a wrong first line, a line without "=", an upper-case
  // type letter, an attribute without a name, a media line with two of four fields, and an empty
  // line in the middle.
  for (const char* sdp : {"", "x", "o=- 1 2 IN IP4 127.0.0.1\r\nv=0\r\n", "v=0\r\nfoo\r\na=fingerprint:sha-1 00\r\n",
                          "v=0\r\nA=fingerprint:sha-1 00\r\n", "v=0\r\na=:x\r\n", "v=0\r\nm=application 9\r\n",
                          "v=0\r\n\r\na=fingerprint:sha-1 00\r\n"}) {
    auto got = session_key_from_sdp(sdp);
    ASSERT_FALSE(got.ok()) << sdp;
    // Several inputs contain a fingerprint or lack one altogether, so the message is what proves
    // that parsing stopped them and not the lookup.
    EXPECT_NE(got.error().message(), "SDP fingerprint attribute not found") << sdp;
  }
}

}  // namespace
}  // namespace pvk_common::webrtc
