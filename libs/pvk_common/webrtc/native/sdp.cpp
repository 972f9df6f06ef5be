/*
 * Turns our own session description into text, and a peer's text into a checked RemoteDescription.
 * Reading takes two steps: the line loop of read_description has read_attribute collect raw
 * strings into one Level for the session and one for the data-channel section, and only then are
 * the strings merged, parsed and bounded. A malformed value in a level or media section that is
 * not used therefore refuses nothing. Failures come back as an Error in the Result. The candidate
 * helpers at the end work later on the strings that the reader kept.
 */
#include "libs/pvk_common/webrtc/native/sdp.h"

#include <fmt/core.h>

#include <cctype>
#include <charconv>

#include "libs/pvk_common/webrtc/native/fingerprint.h"

namespace pvk_common::webrtc::native {

namespace {

// Bounds on outside input: a description is a few kilobytes; these leave room.
constexpr size_t kMaxSdp = 64 * 1024;
// Candidate lines past this count are dropped silently, while fingerprint lines past their bound
// refuse the description.
constexpr size_t kMaxCandidates = 64;
// Bounds the ICE credentials and the mid. Raw attribute values may be four times as long, 1024
// bytes, before read_attribute ignores them.
constexpr size_t kMaxToken = 256;
// A peer writes one fingerprint per hash function it offers.
constexpr size_t kMaxFingerprints = 16;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for the negative values a plain char can hold.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads the whole string as one number, blanks around it aside. "5000x" fails because characters
// are left over, "70000" as uint16_t because it does not fit, and an empty string because it has
// no digit.
template <class T>
std::optional<T> number(std::string_view s) {
  s = trim(s);
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The value of one hex digit in either case, or -1, which callers must test before shifting.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "AB:CD:..." to bytes; nothing unless every byte is two hex digits.
std::optional<std::vector<uint8_t>> parse_hex_colon(std::string_view s) {
  std::vector<uint8_t> out;
  s = trim(s);
  // 64 bytes, a SHA-512 digest, take 64 * 2 digits and 63 colons, 191 characters, so nothing
  // longer than this can be a digest the reader uses.
  if (s.size() > 3 * 64) return std::nullopt;
  while (!s.empty()) {
    if (s.size() < 2) return std::nullopt;
    const int hi = hex_digit(s[0]), lo = hex_digit(s[1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(uint8_t(hi << 4 | lo));
    s.remove_prefix(2);
    if (s.empty()) break;
    if (s.front() != ':') return std::nullopt;
    s.remove_prefix(1);
    // A colon promises another byte: "AB:" ends here and is refused.
    if (s.empty()) return std::nullopt;
  }
  // Empty input never enters the loop, so a successful result holds at least one byte.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Setup> parse_setup(std::string_view s) {
  const std::string v = lower(trim(s));
  if (v == "actpass") return Setup::ActPass;
  if (v == "active") return Setup::Active;
  if (v == "passive") return Setup::Passive;
  return std::nullopt;
}

const char* setup_name(Setup s) {
  switch (s) {
    case Setup::ActPass: return "actpass";
    case Setup::Active: return "active";
    case Setup::Passive: return "passive";
  }
  return "actpass";
}

// The attributes the stack reads, at one level (session or media).
struct Level {
  // An optional tells an absent attribute from one written with an empty value. The latter fills
  // its slot and so still hides the session's value.
  std::optional<std::string> ufrag, pwd, setup_text, mid;
  std::vector<std::pair<std::string, std::string>> fingerprints;  // algorithm (lower case), value
  size_t fingerprint_lines = 0;  // the lines seen, kept or not
  std::optional<std::string> sctp_port, max_message_size;
  std::optional<std::string> sctpmap;  // the older form: "5000 webrtc-datachannel N"
  std::vector<std::string> candidates;
};

// Files one attribute, given without its "a=", under the level it was found in. Values stay text
// here, and unknown names are ignored.
void read_attribute(Level& level, std::string_view attr) {
  const size_t colon = attr.find(':');
  const std::string_view name = attr.substr(0, colon);
  const std::string_view value = colon == std::string_view::npos ? std::string_view() : attr.substr(colon + 1);
  // An overlong value is treated as if its line were absent.
  if (value.size() > kMaxToken * 4) return;
  // The first line of a name wins; repeats of it in the same level change nothing.
  auto first = [](std::optional<std::string>& slot, std::string_view v) {
    if (!slot) slot = std::string(trim(v));
  };
  if (name == "ice-ufrag") {
    first(level.ufrag, value);
  } else if (name == "ice-pwd") {
    first(level.pwd, value);
  } else if (name == "setup") {
    first(level.setup_text, value);
  } else if (name == "mid") {
    first(level.mid, value);
  } else if (name == "sctp-port") {
    first(level.sctp_port, value);
  } else if (name == "sctpmap") {
    first(level.sctpmap, value);
  } else if (name == "max-message-size") {
    first(level.max_message_size, value);
  } else if (name == "fingerprint") {
    // Counting goes on past the bound although storing stops, so read_description can see the
    // excess. A 17th line leaves 16 stored and a count of 17, which is refused if this level is
    // used.
    if (++level.fingerprint_lines > kMaxFingerprints) return;
    const std::string_view v = trim(value);
    // Splits at the first blank only: "sha-256 AB:C d" gives the value "AB:C d", which the hex
    // parser then refuses. Without a blank the value is empty.
    const size_t sp = v.find_first_of(" \t");
    const std::string_view rest = sp == std::string_view::npos ? std::string_view() : v.substr(sp + 1);
    level.fingerprints.emplace_back(lower(v.substr(0, sp)), std::string(trim(rest)));
  } else if (name == "candidate") {
    // The whole attribute is kept, "candidate:" included; candidate_fields removes the prefix
    // later.
    if (level.candidates.size() < kMaxCandidates) level.candidates.push_back(std::string(attr));
  }
}

}  // namespace

std::string hex_colon(const uint8_t* data, size_t n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Two digits a byte and a colon between bytes: n * 3 - 1 characters, so one allocation is
  // enough.
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ':';
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::string write_description(const LocalDescription& l) {
  std::string out;
  out += "v=0\r\n";
  out += fmt::format("o=- {} 2 IN IP4 127.0.0.1\r\n", l.session_id);
  out += "s=-\r\nt=0 0\r\n";
  // The group must name the same mid as the a=mid line below, so both come from the one field.
  out += fmt::format("a=group:BUNDLE {}\r\n", l.mid);
  out += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  out += "c=IN IP4 0.0.0.0\r\n";
  out += fmt::format("a=ice-ufrag:{}\r\na=ice-pwd:{}\r\n", l.ice_ufrag, l.ice_pwd);
  out += "a=ice-options:trickle\r\n";
  out += fmt::format("a=fingerprint:sha-256 {}\r\n", l.fingerprint);
  out += fmt::format("a=setup:{}\r\n", setup_name(l.setup));
  out += fmt::format("a=mid:{}\r\n", l.mid);
  out += fmt::format("a=sctp-port:{}\r\n", l.sctp_port);
  out += fmt::format("a=max-message-size:{}\r\n", l.max_message_size);
  return out;
}

Result<RemoteDescription> read_description(std::string_view sdp) {
  if (sdp.size() > kMaxSdp) return Error("remote description is too long");
  Level session, media;
  // Which part the current line belongs to. Lines start in the session part, and each "m=" line
  // decides anew.
  enum { Session, Wanted, Other } where = Session;
  bool found = false;
  while (!sdp.empty()) {
    const size_t nl = sdp.find('\n');
    // Without a newline left, find gives npos and substr takes the rest, so an unterminated last
    // line is read too. Lines may end in LF alone.
    std::string_view line = sdp.substr(0, nl);
    sdp.remove_prefix(nl == std::string_view::npos ? sdp.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 2 || line[1] != '=') continue;
    const std::string_view value = line.substr(2);
    if (line[0] == 'm') {
      // Only the first data-channel section counts.
      if (!found && value.starts_with("application ") && value.find("DTLS/SCTP") != std::string_view::npos) {
        where = Wanted;
        found = true;
      } else {
        where = Other;
      }
      continue;
    }
    // Attributes of other media sections are skipped, those after the wanted section included, so
    // another section's credentials or fingerprints cannot mix with ours.
    if (line[0] != 'a' || where == Other) continue;
    read_attribute(where == Session ? session : media, value);
  }
  if (!found) return Error("remote description has no data-channel section");
  RemoteDescription r;
  // Chooses per attribute, so the user fragment may come from the section and the password from
  // the session.
  auto pick = [](std::optional<std::string>& m, std::optional<std::string>& s) -> std::optional<std::string> {
    return m ? m : s;
  };
  auto ufrag = pick(media.ufrag, session.ufrag);
  auto pwd = pick(media.pwd, session.pwd);
  if (!ufrag || !pwd || ufrag->empty() || pwd->empty() || ufrag->size() > kMaxToken || pwd->size() > kMaxToken)
    return Error("remote description carries no ICE credentials");
  r.ice_ufrag = *ufrag;
  r.ice_pwd = *pwd;
  // The section's fingerprint lines replace the session's (RFC 8122 section 5).
  const Level& fp_level = media.fingerprint_lines ? media : session;
  // Tests lines seen, not fingerprints kept, so a section whose only line is unusable still hides
  // the session's and fails further down.
  if (fp_level.fingerprint_lines == 0) return Error("remote description carries no DTLS fingerprint");
  if (fp_level.fingerprint_lines > kMaxFingerprints)
    return Error("remote description carries too many DTLS fingerprints");
  int strongest = 0;
  for (const auto& [algorithm, value] : fp_level.fingerprints) {
    // Unknown hash functions are ignored (RFC 8122), and so are md2 and md5.
    const auto strength = fingerprint_strength(algorithm);
    if (!strength) continue;
    // A known one written wrong refuses the whole description: skipping it
    // could leave only weaker fingerprints to check.
    auto bytes = parse_hex_colon(value);
    if (!bytes) return Error("remote description's DTLS fingerprint is unreadable");
    // Strictly greater, so the first of equally strong ones stays: with sha-384 01, sha-512 02,
    // sha-512 04 the result is 02.
    if (*strength > strongest) {
      strongest = *strength;
      r.fingerprint_algorithm = algorithm;
      // Copied, because the same bytes are moved into the list just below.
      r.fingerprint = *bytes;
    }
    r.fingerprints.push_back(Fingerprint{algorithm, std::move(*bytes)});
  }
  if (r.fingerprints.empty())
    return Error("remote description carries no DTLS fingerprint of a usable hash function (sha-1 to sha-512)");
  // With no setup attribute at either level, the ActPass default of RemoteDescription stays.
  if (auto s = pick(media.setup_text, session.setup_text)) {
    auto setup = parse_setup(*s);
    if (!setup) return Error(fmt::format("remote description's setup attribute is unknown: {}", *s));
    r.setup = *setup;
  }
  r.mid = media.mid.value_or("");
  if (r.mid.size() > kMaxToken) return Error("remote description's mid is too long");
  // The older form serves only where a=sctp-port is absent: "5000 webrtc-datachannel 65535" yields
  // "5000", which then passes the same check. With neither, the default port stays.
  if (!media.sctp_port && media.sctpmap) {
    const std::string_view map = *media.sctpmap;
    media.sctp_port = std::string(map.substr(0, map.find(' ')));
  }
  if (media.sctp_port) {
    auto port = number<uint16_t>(*media.sctp_port);
    if (!port || *port == 0) return Error("remote description's sctp-port is unreadable");
    r.sctp_port = *port;
  }
  if (media.max_message_size) {
    auto size = number<uint64_t>(*media.max_message_size);
    if (!size) return Error("remote description's max-message-size is unreadable");
    // 0: the peer takes messages of any size (RFC 8841).
    r.max_message_size = *size == 0 ? UINT64_MAX : *size;
  }
  r.candidates = std::move(media.candidates);
  return r;
}

// The result is a view into the caller's text, which must outlive it. Removes blanks, then "a=",
// then the prefix, each only if present.
std::string_view strip_candidate_prefix(std::string_view text) {
  constexpr std::string_view kPrefix = "candidate:";
  text = trim(text);
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.size() >= kPrefix.size() && lower(text.substr(0, kPrefix.size())) == kPrefix)
    text.remove_prefix(kPrefix.size());
  return text;
}

// The fields are views into `candidate`, at most 64 of them. With the prefix gone, the foundation
// is field 0 and the address field 4.
std::vector<std::string_view> candidate_fields(std::string_view candidate) {
  std::string_view attribute = strip_candidate_prefix(candidate);
  std::vector<std::string_view> fields;
  while (!attribute.empty() && fields.size() < 64) {
    const size_t sp = attribute.find(' ');
    // A space at the very front means an empty field, so "a  b" gives two fields, not three.
    if (sp != 0) fields.push_back(attribute.substr(0, sp));
    if (sp == std::string_view::npos) break;
    attribute.remove_prefix(sp + 1);
  }
  return fields;
}

}  // namespace pvk_common::webrtc::native
