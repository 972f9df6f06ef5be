#include "libs/pvk_common/webrtc/ice_servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/pvk_common/log/log.h"

namespace pvk_common::webrtc {
namespace {

std::string show(const std::vector<IceServer>& servers) {
  std::string out;
  for (const auto& s : servers) {
    out += "{";
    for (const auto& u : s.urls) out += u + " ";
    out += "user=" + s.username + " cred=" + s.credential + "} ";
  }
  return out;
}

bool same(const std::vector<IceServer>& a, const std::vector<IceServer>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].urls != b[i].urls || a[i].username != b[i].username || a[i].credential != b[i].credential) return false;
  return true;
}

std::vector<std::string> warnings(const log::Capture& cap) {
  std::vector<std::string> out;
  for (const auto& line : cap.lines())
    if (line.target == "pvk_common::webrtc") {
      EXPECT_EQ(line.level, log::Level::Warn) << line.message;
      out.push_back(line.message);
    }
  return out;
}

TEST(IceServers, EmptyOptionGivesOnlyTheBuiltInStunEntry) {
  log::Capture cap;
  const auto servers = parse_ice_servers("");
  ASSERT_EQ(servers.size(), 1u);
  const IceServer& builtin = servers[0];
  ASSERT_EQ(builtin.urls.size(), 4u);
  for (const auto& url : builtin.urls) {
    // "stun:" host ":" port
    ASSERT_TRUE(url.starts_with("stun:")) << url;
    const auto colon = url.rfind(':');
    ASSERT_GT(colon, 5u) << url;
    const std::string port = url.substr(colon + 1);
    ASSERT_FALSE(port.empty()) << url;
    EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << url;
    EXPECT_LE(std::stoul(port), 65535u) << url;
  }
  EXPECT_TRUE(builtin.username.empty());
  EXPECT_TRUE(builtin.credential.empty());
  EXPECT_TRUE(warnings(cap).empty());
}

TEST(IceServers, OptionItems) {
  const IceServer builtin = parse_ice_servers("")[0];
  const std::string turn_hint = " (use turn://user:pass@host:port)";
  struct Case {
    std::string option;
    std::vector<IceServer> servers;  // the built-in entry marked by an entry without URLs
    std::vector<std::string> warnings;
  };
  const IceServer B{};
  const std::vector<Case> cases = {
      // TURN needs credentials, which only the authority form carries.
      {"turn://us%65r:p%40ss%3Aw@turn.example.org:5349", {B, {{"turn:turn.example.org:5349"}, "user", "p@ss:w"}}, {}},
      {"turns://u:p@relay.example", {B, {{"turns:relay.example:3478"}, "u", "p"}}, {}},
      {"turn://u:p@[2001:DB8::1]:5349", {B, {{"turn:[2001:db8::1]:5349"}, "u", "p"}}, {}},
      {"turn://u:%FF@relay.example", {B, {{"turn:relay.example:3478"}, "u", "\xEF\xBF\xBD"}}, {}},
      {"turn:turn.example.org:3479",
       {B},
       {"Ignoring TURN server without credentials: turn:turn.example.org:3479" + turn_hint}},
      {"turn:turn.example.org", {B}, {"Ignoring TURN server without credentials: turn:turn.example.org:3478" + turn_hint}},
      {"turn://user@turn.example.org",
       {B},
       {"Ignoring TURN server without credentials: turn:turn.example.org:3478" + turn_hint}},
      {"turns://:pass@turn.example.org:5349",
       {B},
       {"Ignoring TURN server without credentials: turns:turn.example.org:5349 (use turns://user:pass@host:port)"}},
      // STUN: port 3478 by default, for "stuns" too; no built-in entry then.
      {"stun:stun.example.org", {{{"stun:stun.example.org:3478"}, "", ""}}, {}},
      {"stuns:stun.example.org", {{{"stuns:stun.example.org:3478"}, "", ""}}, {}},
      {"stun://stun.example.org", {{{"stun:stun.example.org:3478"}, "", ""}}, {}},
      {"STUN:Stun.Example.org:19302", {{{"stun:Stun.Example.org:19302"}, "", ""}}, {}},
      {"stun://u:p@stun.example.org:1", {{{"stun:stun.example.org:1"}, "u", "p"}}, {}},
      {"stun:stun.example.org:3479?transport=udp#x", {{{"stun:stun.example.org:3479"}, "", ""}}, {}},
      // IPv6 hosts and brackets.
      {"stun:2001:db8::1",
       {B},
       {"Ignoring ICE server 2001:db8::1: bracket IPv6 literals as [addr]:port"}},
      {"stun:[2001:db8::1]:3479", {{{"stun:[2001:db8::1]:3479"}, "", ""}}, {}},
      {"stun:[2001:db8::1]", {{{"stun:[2001:db8::1]:3478"}, "", ""}}, {}},
      {"stun:[2001:db8::1]:abc", {{{"stun:[2001:db8::1]:3478"}, "", ""}}, {}},
      {"stun:[2001:db8::1]:99999", {{{"stun:[2001:db8::1]:3478"}, "", ""}}, {}},
      {"stun:[2001:db8::1]x:5", {{{"stun:[2001:db8::1]:3478"}, "", ""}}, {}},
      {"stun:[not checked]:7", {{{"stun:[not checked]:7"}, "", ""}}, {}},
      {"stun:[2001:db8::1", {B}, {}},
      // Port texts.
      {"stun:host.example:99999", {B}, {"Ignoring ICE server host.example:99999: invalid port"}},
      {"stun:host.example:", {B}, {"Ignoring ICE server host.example:: invalid port"}},
      {"stun:host.example:-1", {B}, {"Ignoring ICE server host.example:-1: invalid port"}},
      {"stun:host.example:+", {B}, {"Ignoring ICE server host.example:+: invalid port"}},
      {"stun:host.example:5x", {B}, {"Ignoring ICE server host.example:5x: invalid port"}},
      {"stun:host.example:+5", {{{"stun:host.example:5"}, "", ""}}, {}},
      {"stun:host.example:65535", {{{"stun:host.example:65535"}, "", ""}}, {}},
      {"stun:host.example:00000000000000000007", {{{"stun:host.example:7"}, "", ""}}, {}},
      {"stun::3478", {{{"stun::3478:3478"}, "", ""}}, {}},
      // Skipped silently: other schemes, no URL, nothing after the scheme.
      {"http://stun.example.org:3478,not a url,,stun:,turn:, ,ftp://x", {B}, {}},
      // White space around items; order kept.
      {"  stun:a.example:1 ,\tturn://u:p@b.example:2\xC2\xA0,\xE3\x80\x80stuns:c.example ",
       {{{"stun:a.example:1"}, "", ""}, {{"turn:b.example:2"}, "u", "p"}, {{"stuns:c.example:3478"}, "", ""}},
       {}},
      {"turn://u:p@b.example, stun:2001:db8::1, stun:a.example",
       {{{"turn:b.example:3478"}, "u", "p"}, {{"stun:a.example:3478"}, "", ""}},
       {"Ignoring ICE server 2001:db8::1: bracket IPv6 literals as [addr]:port"}},
  };
  for (const auto& c : cases) {
    log::Capture cap;
    const auto got = parse_ice_servers(c.option);
    std::vector<IceServer> want = c.servers;
    for (auto& s : want)
      if (s.urls.empty()) s = builtin;
    EXPECT_TRUE(same(got, want)) << c.option << "\n got:  " << show(got) << "\n want: " << show(want);
    EXPECT_EQ(warnings(cap), c.warnings) << c.option;
  }
}

TEST(IceServers, CandidateFilterRejectsOnlyIpv6LinkLocal) {
  struct Case {
    const char* address;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"fe80::1", false},       {"febf::1", false},         {"fe80::", false},
      {"febf:ffff::1", false},  {"fec0::1", true},          {"fe7f::1", true},
      {"::1", true},            {"::", true},               {"2001:db8::1", true},
      {"::ffff:169.254.0.1", true}, {"0.0.0.0", true},      {"127.0.0.1", true},
      {"169.254.1.1", true},    {"192.0.2.1", true},        {"255.255.255.255", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ice_candidate_ip_filter(boost::asio::ip::make_address(c.address)), c.allowed) << c.address;
  }
}

}  // namespace
}  // namespace pvk_common::webrtc
