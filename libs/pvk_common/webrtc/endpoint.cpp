/*
 * Turns a session description into endpoint text and back, and derives a session key from SDP
 * text. Encoding normalises the SDP, writes a small JSON object by hand and wraps it in Base64
 * behind the prefix. Reading is split in two: decode_endpoint gives back JSON text and
 * read_session_description parses it, so a caller runs them in that order. The key lookup is
 * separate, working on SDP text through a small line parser shared with nothing else but the line
 * splitter.
 */
#include "libs/pvk_common/webrtc/endpoint.h"

#include <fmt/core.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/config/password_security.h"
#include "libs/pvk_common/json/reader.h"
#include "libs/pvk_common/json/record.h"
#include "libs/pvk_common/json/writer.h"

namespace pvk_common::webrtc {

namespace {

const char* type_name(SdpType type) {
  switch (type) {
    case SdpType::Offer: return "offer";
    case SdpType::Pranswer: return "pranswer";
    case SdpType::Answer: return "answer";
    case SdpType::Rollback: return "rollback";
  }
  // Reached for a value outside the enumerators; the switch itself covers the four named ones.
  return "offer";
}

// Calls `line(text, number)` for every line of `text`: split at LF, one CR
// before the LF removed; a last piece without LF is a line, an empty one is not.
template <class F>
bool for_each_line(std::string_view text, F&& line) {
  size_t start = 0;
  size_t number = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    std::string_view piece = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // One CR at most goes, so a line ending in CR CR LF keeps its first CR.
    if (lf != std::string_view::npos && !piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    // Numbers start at 1 and count every line, which lets parse errors name the line; a false
    // result from the callback ends the walk.
    if (!line(piece, ++number)) return false;
  }
  return true;
}

// The SDP as it travels: without candidate lines (candidates go separately),
// every line ended by CR LF.
std::string normalize_sdp(std::string_view sdp) {
  std::string out;
  // The extra sixteenth leaves room for CRs added to bare LF lines, so the string seldom has to
  // grow.
  out.reserve(sdp.size() + sdp.size() / 16);
  for_each_line(sdp, [&out](std::string_view line, size_t) {
    // The colon is part of the first prefix: "a=candidate:1 ..." is dropped while "a=candidates:1"
    // stays. The second prefix has no terminator and drops longer names as well.
    if (line.starts_with("a=candidate:") || line.starts_with("a=end-of-candidates")) return true;
    out += line;
    out += "\r\n";
    return true;
  });
  return out;
}

// ---- the SDP structure the session key needs ----

struct Attribute {
  std::string_view name;
  std::optional<std::string_view> value;  // absent: no ':' after the name
};

struct Media {
  std::string_view type;  // "audio", "video", "application", ...
  std::vector<Attribute> attributes;
};

struct Sdp {
  std::vector<Attribute> session;
  std::vector<Media> media;
};

// Lines of the form <letter>=<value> (RFC 8866), the version line first; media
// lines need their four fields, attribute lines a name. Views point into `text`.
Result<Sdp> parse_sdp(std::string_view text) {
  Sdp sdp;
  std::optional<Error> error;
  bool first = true;
  for_each_line(text, [&](std::string_view line, size_t number) {
    // An empty line fails here too, being shorter than two characters.
    if (line.size() < 2 || line[0] < 'a' || line[0] > 'z' || line[1] != '=') {
      error = Error(fmt::format("SDP line {} is not of the form <type>=<value>", number));
      return false;
    }
    if (first && line[0] != 'v') {
      error = Error("SDP does not begin with a version line");
      return false;
    }
    first = false;
    const std::string_view value = line.substr(2);
    if (line[0] == 'm') {
      std::vector<std::string_view> fields;
      size_t pos = 0;
      // The bound includes value.size(), so a trailing space yields an empty last field, which is
      // then refused: "a b c " gives "a", "b", "c" and "".
      while (pos <= value.size()) {
        const size_t space = value.find(' ', pos);
        const size_t end = space == std::string_view::npos ? value.size() : space;
        fields.push_back(value.substr(pos, end - pos));
        pos = end + 1;
      }
      bool well_formed = fields.size() >= 4;
      for (std::string_view f : fields) well_formed = well_formed && !f.empty();
      if (!well_formed) {
        error = Error(fmt::format("SDP line {}: malformed media description", number));
        return false;
      }
      sdp.media.push_back(Media{fields[0], {}});
    } else if (line[0] == 'a') {
      const size_t colon = value.find(':');
      // Without a colon the substr length is npos, so the whole value becomes the name.
      Attribute a{value.substr(0, colon), std::nullopt};
      if (colon != std::string_view::npos) a.value = value.substr(colon + 1);
      if (a.name.empty()) {
        error = Error(fmt::format("SDP line {}: attribute without a name", number));
        return false;
      }
      (sdp.media.empty() ? sdp.session : sdp.media.back().attributes).push_back(a);
    }
    return true;
  });
  if (error) return std::move(*error);
  // Still true only when the text held no line at all, as for empty input.
  if (first) return Error("SDP does not begin with a version line");
  return sdp;
}

// An empty value counts as none: an empty key would make unrelated sessions
// share one registry entry.
bool has_value(const Attribute& a) { return a.value && !a.value->empty(); }

}  // namespace

Result<std::string> encode_endpoint(const SessionDescription& description, bool relay_only) {
  const std::string sdp = normalize_sdp(description.sdp);
  // Checked after normalising, so bytes on dropped candidate lines cannot cause a refusal.
  if (!is_valid_utf8(sdp)) return Error("the session description is not valid UTF-8");
  // Members in name order.
  std::string object = "{";
  // The comma sits inside this literal because "sdp" follows in either case; a relay-only object
  // starts directly with "sdp".
  if (!relay_only) object += R"("ice_policy":"all",)";
  object += R"("sdp":)";
  json::write_string(object, sdp);
  object += R"(,"type":)";
  json::write_string(object, type_name(description.type));
  object += '}';
  std::string out(kEndpointPrefix);
  out += password_security::base64_encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(object.data()), object.size()));
  return out;
}

Result<std::string> decode_endpoint(std::string_view endpoint) {
  if (!endpoint.starts_with(kEndpointPrefix)) return Error::io(IoKind::InvalidInput, "Invalid WebRTC endpoint format");
  auto bytes = password_security::base64_decode(endpoint.substr(kEndpointPrefix.size()));
  if (!bytes) return Error::io(IoKind::InvalidInput, "Failed to decode Base64 SDP");
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return Error::io(IoKind::InvalidInput, "Failed to convert decoded bytes to UTF-8");
  return text;
}

Result<SessionDescription> read_session_description(std::string_view json_text) {
  json::Reader r(json_text);
  // Refuses other JSON kinds before read_record, so that the message names the kind found.
  if (r.peek() != '{')
    return Error(fmt::format("invalid type: {}, expected struct SessionDescription", json::value_kind(r)));
  SessionDescription out;
  std::string name;
  // Uses the outer name as scratch space for the string, then maps it to an enumerator by exact,
  // case-sensitive comparison.
  const json::FieldReader type_field = [&](json::Reader& rr) -> std::optional<std::string> {
    if (auto e = json::string_field(name)(rr)) return e;
    for (SdpType t : {SdpType::Offer, SdpType::Pranswer, SdpType::Answer, SdpType::Rollback}) {
      if (name == type_name(t)) {
        out.type = t;
        return std::nullopt;
      }
    }
    // A description without a type cannot be applied to a peer connection.
    if (name == "Unspecified") return std::string("unsupported session description type `Unspecified`");
    return fmt::format("unknown variant `{}`, expected one of `offer`, `pranswer`, `answer`, `rollback`", name);
  };
  if (auto e = json::read_record(r, "SessionDescription", {{"type", type_field}, {"sdp", json::string_field(out.sdp)}}))
    return Error(*e);
  // Text after the object is an error, so "{...} {}" is refused as a whole.
  if (!r.at_end()) return Error(fmt::format("trailing characters at byte {}", r.pos()));
  return out;
}

Result<std::string> session_key_from_sdp(std::string_view sdp_text) {
  auto sdp = parse_sdp(sdp_text);
  if (!sdp) return std::move(sdp).error();
  for (const Attribute& a : sdp->session) {
    if (a.name != "fingerprint") continue;
    if (has_value(a)) return std::string(*a.value);
    // The first session-level fingerprint decides: if it has no value, later ones at that level
    // are passed over and the search moves to the media sections.
    break;
  }
  for (const Media& m : sdp->media) {
    if (m.type != "application") continue;
    for (const Attribute& a : m.attributes) {
      if (a.name != "fingerprint") continue;
      if (has_value(a)) return std::string(*a.value);
      // Ends this section only; a valueless first fingerprint here still lets the next
      // "application" section supply the key.
      break;
    }
  }
  return Error("SDP fingerprint attribute not found");
}

}  // namespace pvk_common::webrtc
